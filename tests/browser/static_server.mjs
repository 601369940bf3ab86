// A tiny static web server for the browser tests: serves folders under URL prefixes on a
// loopback port (IPv4, and IPv6 too where the machine has it, so "localhost" works in every
// browser) and keeps what a page POSTs to /upload/NAME as a file, so a page can hand large
// results back to the test without going through the browser driver.
import { createReadStream, createWriteStream } from "node:fs";
import { stat } from "node:fs/promises";
import http from "node:http";
import { extname, join, normalize, sep } from "node:path";
import { pipeline } from "node:stream/promises";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".mjs": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".ts": "text/plain; charset=utf-8",
};

/**
 * @param {{port: number, roots: Record<string, string>, uploadDir: string}} options
 *   roots: URL prefix (ending in "/") → folder.
 */
export async function startStaticServer({ port, roots, uploadDir }) {
  const handler = async (req, res) => {
    try {
      const url = new URL(req.url, "http://x");
      const upload = url.pathname.match(/^\/upload\/([a-z0-9][a-z0-9._-]*)$/);
      if (req.method === "POST" && upload) {
        await pipeline(req, createWriteStream(join(uploadDir, upload[1])));
        res.writeHead(204).end();
        return;
      }
      if (req.method !== "GET") {
        res.writeHead(405).end();
        return;
      }
      for (const [prefix, folder] of Object.entries(roots)) {
        if (!url.pathname.startsWith(prefix)) continue;
        const relative = normalize(decodeURIComponent(url.pathname.slice(prefix.length)));
        if (relative.startsWith("..") || relative.includes(`${sep}..`)) break;
        let file = join(folder, relative);
        if ((await stat(file).catch(() => null))?.isDirectory()) file = join(file, "index.html");
        const info = await stat(file).catch(() => null);
        if (!info?.isFile()) break;
        res.writeHead(200, {
          "Content-Type": TYPES[extname(file)] ?? "application/octet-stream",
          "Content-Length": info.size,
          "Cache-Control": "no-store",
        });
        await pipeline(createReadStream(file), res);
        return;
      }
      res.writeHead(404, { "Content-Type": "text/plain" }).end("not found");
    } catch (error) {
      if (!res.headersSent) res.writeHead(500, { "Content-Type": "text/plain" });
      res.end(String(error));
    }
  };

  const listen = (host) =>
    new Promise((resolve, reject) => {
      const server = http.createServer(handler);
      server.once("error", reject);
      server.listen(port, host, () => resolve(server));
    });
  const servers = [await listen("127.0.0.1")];
  try {
    servers.push(await listen("::1"));
  } catch {
    // No IPv6 loopback here: "localhost" resolves to 127.0.0.1 alone.
  }
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () =>
      Promise.all(
        servers.map((s) => new Promise((resolve) => { s.closeAllConnections?.(); s.close(resolve); })),
      ),
  };
}
