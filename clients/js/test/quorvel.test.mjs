// The client's pure parts and its diagnosis, with fetch, navigator and location replaced.
// Run: node --test clients/js/test/
import assert from "node:assert/strict";
// File is a global only from Node 20; Node 18 (Debian 12's) has it in node:buffer.
import { File } from "node:buffer";
import { describe, it } from "node:test";

import {
  BASE64_CHUNK_BYTES,
  MAX_BODY_BYTES,
  MESSAGES,
  QuorvelClient,
  QuorvelError,
  certificatesFromAnswer,
  clientError,
  decodeBase64,
  encodeBase64,
  encodeBase64Bytes,
  errorFromAnswer,
  findCertificate,
  maxDocumentSize,
  signBodySize,
  signResultFromAnswer,
  signedFileName,
} from "../quorvel.js";

// Bytes that differ at every position and cover every value.
function sample(size, seed = 7) {
  const bytes = new Uint8Array(size);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    bytes[i] = x & 0xff;
  }
  return bytes;
}

const C = BASE64_CHUNK_BYTES;
const SIZES = [0, 1, 2, 3, 4, 5, 6, 7, 254, 255, 256, 257, C - 2, C - 1, C, C + 1, C + 2, C + 3,
  2 * C - 1, 2 * C, 2 * C + 1, 3 * C + 2];

describe("base64", () => {
  it("encodes as Node's Buffer does at sizes around every chunk boundary", () => {
    for (const chunk of [3, 6, 9, C]) {
      for (const size of SIZES) {
        const bytes = sample(size, size + chunk);
        const expected = Buffer.from(bytes).toString("base64");
        assert.equal(encodeBase64(bytes, chunk), expected, `size ${size}, chunk ${chunk}`);
        assert.equal(Buffer.from(encodeBase64Bytes(bytes, chunk)).toString("latin1"), expected);
      }
    }
  });

  it("decodes back to the same bytes at the same sizes and chunkings", () => {
    for (const chunk of [3, 6, 9, C]) {
      for (const size of SIZES) {
        const bytes = sample(size, 3 * size + chunk);
        const text = Buffer.from(bytes).toString("base64");
        assert.deepEqual(decodeBase64(text, chunk), bytes, `size ${size}, chunk ${chunk}`);
      }
    }
  });

  it("round-trips a document of several MiB whose length is not a multiple of 3", () => {
    const bytes = sample(5 * 1024 * 1024 + 1);
    const text = encodeBase64(bytes);
    assert.equal(text.length, 4 * Math.ceil(bytes.length / 3));
    assert.deepEqual(decodeBase64(text), bytes);
  });

  it("refuses text that is not padded standard base64", () => {
    const cases = [
      ["A", "length"], ["AB=", "length"], ["AB=C", "'=' before the end"],
      ["AB==CD==", "padding in the middle"], ["====", "padding only"], ["A===", "three '='"],
      ["ab-_", "URL-safe alphabet"], ["QUJD\nREVG", "line break"], ["QUJ D", "blank"],
      ["QR==", "unused bits set (non-canonical)"], ["QUI=QUI=", "padding inside"],
      ["QUJDĀ===", "character beyond Latin-1"], ["QUJDé===", "Latin-1 letter"],
    ];
    for (const [text, why] of cases) {
      assert.throws(() => decodeBase64(text), SyntaxError, why);
    }
    assert.throws(() => decodeBase64(null), SyntaxError);
    for (const chunk of [0, 4, -3]) {
      assert.throws(() => encodeBase64(new Uint8Array(1), chunk), RangeError);
      assert.throws(() => decodeBase64("QQ==", chunk), RangeError);
    }
  });
});

describe("error mapping", () => {
  const declined = "Assinatura recusada ou não confirmada pelo utilizador.";
  const table = [
    // [status, body, code, message, requestId]
    [403, { error: "SIGNATURE_DECLINED", message: declined, request_id: "r-1" },
      "SIGNATURE_DECLINED", declined, "r-1"],
    [503, { error: "CERTIFICATE_NOT_CONFIGURED", message: "Nenhum certificado." },
      "CERTIFICATE_NOT_CONFIGURED", "Nenhum certificado.", null],
    [429, { error: "SIGNATURE_PENDING", message: "Há assinaturas demais aguardando confirmação.",
      request_id: "r-2" }, "SIGNATURE_PENDING", "Há assinaturas demais aguardando confirmação.", "r-2"],
    [422, { error: "A_CODE_OF_A_NEWER_AGENT", message: "Mensagem nova." },
      "A_CODE_OF_A_NEWER_AGENT", "Mensagem nova.", null],
    [500, { error: "INTERNAL_ERROR" }, "INTERNAL_ERROR",
      "O quorvel não pôde concluir a operação (código INTERNAL_ERROR). Tente novamente.", null],
    [500, { error: "SIGN_FAILED", message: "", request_id: 5 }, "SIGN_FAILED",
      "O quorvel não pôde concluir a operação (código SIGN_FAILED). Tente novamente.", null],
    [502, undefined, "INVALID_RESPONSE", MESSAGES.INVALID_RESPONSE, null],
    [500, { status: "x" }, "INVALID_RESPONSE", MESSAGES.INVALID_RESPONSE, null],
    [400, { error: "" }, "INVALID_RESPONSE", MESSAGES.INVALID_RESPONSE, null],
    [404, ["NOT_FOUND"], "INVALID_RESPONSE", MESSAGES.INVALID_RESPONSE, null],
  ];

  it("passes the agent's code and Portuguese message through, known or not", () => {
    for (const [status, body, code, message, requestId] of table) {
      const error = errorFromAnswer(status, body);
      assert.ok(error instanceof QuorvelError && error instanceof Error);
      assert.equal(error.name, "QuorvelError");
      assert.deepEqual([error.code, error.message, error.status, error.requestId],
        [code, message, status, requestId], JSON.stringify(body));
    }
  });

  it("gives every diagnosis of its own a finished Portuguese message", () => {
    globalThis.location = { origin: "https://app.example", hostname: "app.example" };
    try {
      for (const code of Object.keys(MESSAGES).filter((c) => c !== "UNKNOWN_AGENT_ERROR")) {
        const error = clientError(code);
        assert.equal(error.code, code);
        assert.match(error.message, /^[A-Z].{20,}\.$/s, code);
        assert.doesNotMatch(error.message, /[{}]/, code);
      }
      assert.match(clientError("ORIGIN_NOT_ALLOWED").message, /\(https:\/\/app\.example\)/);
    } finally {
      delete globalThis.location;
    }
  });
});

describe("request size", () => {
  it("knows the largest document that fits the agent's 50 MiB body", () => {
    for (const name of ["x.pdf", "contrato de prestação de serviços.pdf", 'a "quoted"\\name\n', ""]) {
      const max = maxDocumentSize(name);
      const body = `{"document_bytes":"${"A".repeat(4 * Math.ceil(max / 3))}",` +
        `"document_name":${JSON.stringify(name)}}`;
      assert.equal(signBodySize(max, name), Buffer.byteLength(body), name);
      assert.ok(signBodySize(max, name) <= MAX_BODY_BYTES, name);
      assert.ok(signBodySize(max + 1, name) > MAX_BODY_BYTES, name);
      assert.ok(max > 37.49 * 1024 * 1024 && max < 37.5 * 1024 * 1024, `${name}: ${max}`);
    }
  });
});

// ---- the client against a replaced fetch ----------------------------------------------------

const AGENT = "http://127.0.0.1:65432";

// Runs `fn` with fetch, navigator and location replaced; `fetch(url, init, call)` gets the
// call's number and may return a Response, throw, or never settle until its signal aborts.
async function withBrowser({ fetch, permission, page = "https://app.example/assinar" }, fn) {
  const calls = [];
  const saved = { fetch: globalThis.fetch };
  globalThis.fetch = (url, init = {}) => {
    calls.push({ url, mode: init.mode ?? "cors", method: init.method ?? "GET", body: init.body });
    return fetch(url, init, calls.length);
  };
  const query = async ({ name }) => {
    if (permission === "throws" || name !== "local-network-access") throw new TypeError(name);
    return { state: permission };
  };
  Object.defineProperty(globalThis, "navigator", {
    value: permission === undefined ? {} : { permissions: { query } }, configurable: true,
  });
  const url = new URL(page);
  globalThis.location = { origin: url.origin, hostname: url.hostname };
  try {
    return await fn(calls);
  } finally {
    globalThis.fetch = saved.fetch;
    delete globalThis.navigator;
    delete globalThis.location;
  }
}

const refused = () => Promise.reject(new TypeError("Failed to fetch"));
const opaque = () => Promise.resolve(new Response(null, { status: 200 }));
const json = (status, body) => () =>
  Promise.resolve(new Response(JSON.stringify(body), { status }));
const hang = (url, init) =>
  new Promise((resolve, reject) => {
    init.signal.addEventListener("abort", () => reject(new DOMException("x", "AbortError")));
  });

async function codeOf(promise) {
  try {
    await promise;
  } catch (error) {
    assert.ok(error instanceof QuorvelError, String(error));
    return error.code;
  }
  assert.fail("the call succeeded");
}

describe("diagnosis when no answer can be read", () => {
  const health = { status: "ok", version: "1.0.0", certificate_configured: false,
    certificate_valid: false, uptime_seconds: 3 };
  // [what, fetch for calls 1 (the request), 2 (CORS probe), 3 (no-cors probe), permission, page, code]
  const table = [
    ["an opaque answer to the no-cors probe", [refused, refused, opaque], "prompt",
      undefined, "ORIGIN_NOT_ALLOWED"],
    ["nothing anywhere, permission granted", [refused, refused, refused], "granted",
      undefined, "AGENT_NOT_RUNNING"],
    ["nothing anywhere, permission denied", [refused, refused, refused], "denied",
      undefined, "LOCAL_NETWORK_ACCESS_DENIED"],
    ["nothing anywhere, not yet allowed, public page", [refused, refused, refused], "prompt",
      undefined, "LOCAL_NETWORK_ACCESS_DENIED"],
    ["nothing anywhere, not yet allowed, page on this computer", [refused, refused, refused],
      "prompt", "http://localhost:8080/", "AGENT_NOT_RUNNING"],
    ["nothing anywhere, page on 127.0.0.1", [refused, refused, refused], "prompt",
      "http://127.0.0.1:8080/", "AGENT_NOT_RUNNING"],
    ["nothing anywhere, the permission query throws", [refused, refused, refused], "throws",
      undefined, "AGENT_NOT_RUNNING"],
    ["nothing anywhere, no Permissions API", [refused, refused, refused], undefined,
      undefined, "AGENT_NOT_RUNNING"],
    ["the page's own probe is answered: the connection broke", [refused, json(200, health)],
      "granted", undefined, "CONNECTION_LOST"],
    ["the probe hangs", [refused, hang], "granted", undefined, "TIMEOUT"],
  ];

  it("tells each cause apart", async () => {
    for (const [what, steps, permission, page, code] of table) {
      const fetch = (url, init, n) => steps[n - 1](url, init);
      await withBrowser({ fetch, permission, page }, async (calls) => {
        const client = new QuorvelClient({ url: AGENT + "/", probeTimeoutMs: 50 });
        assert.equal(await codeOf(client.health()), code, what);
        assert.deepEqual(calls.map((c) => [c.url, c.mode]).slice(0, steps.length),
          [[`${AGENT}/health`, "cors"], [`${AGENT}/health`, "cors"],
            [`${AGENT}/health`, "no-cors"]].slice(0, steps.length), what);
      });
    }
  });

  it("answers TIMEOUT and ABORTED without a diagnosis", async () => {
    await withBrowser({ fetch: hang, permission: "granted" }, async (calls) => {
      const client = new QuorvelClient({ url: AGENT, timeoutMs: 30 });
      assert.equal(await codeOf(client.certificate()), "TIMEOUT");
      assert.equal(calls.length, 1);

      const controller = new AbortController();
      const pending = client.health({ signal: controller.signal, timeoutMs: 60_000 });
      controller.abort();
      assert.equal(await codeOf(pending), "ABORTED");
      assert.equal(calls.length, 2);

      assert.equal(await codeOf(client.sign(new Uint8Array(3), "a.txt",
        { signal: AbortSignal.abort() })), "ABORTED");
      assert.equal(calls.length, 2, "an aborted signal sends nothing");
    });
  });

  it("reads the agent's answers, good and bad", async () => {
    const certificate = { serial: "1A:2B", subject_cn: "Fulana de Tal", issuer_cn: "AC Teste",
      valid_from: "2025-01-01T00:00:00+00:00", valid_to: "2027-01-01T12:30:00.250000+00:00",
      is_expired: false, key_algorithm: "RSA-2048" };
    const answers = [json(200, health), json(200, { certificate }), json(200, { certificate: null }),
      json(200, { status: "ok" }), () => Promise.resolve(new Response("<html>", { status: 200 })),
      () => Promise.resolve(new Response("<h1>400</h1>", { status: 400 }))];
    await withBrowser({ fetch: (u, i, n) => answers[n - 1](u, i), permission: "granted" },
      async () => {
        const client = new QuorvelClient({ url: AGENT });
        assert.deepEqual(await client.health(), { status: "ok", version: "1.0.0",
          certificateConfigured: false, certificateValid: false, uptimeSeconds: 3 });
        const c = await client.certificate();
        assert.equal(c.subjectCn, "Fulana de Tal");
        assert.equal(c.validTo.toISOString(), "2027-01-01T12:30:00.250Z");
        assert.equal(await client.certificate(), null);
        assert.equal(await codeOf(client.health()), "INVALID_RESPONSE");
        assert.equal(await codeOf(client.health()), "INVALID_RESPONSE");
        assert.equal(await codeOf(client.health()), "INVALID_RESPONSE");
      });
  });
});

describe("sign", () => {
  const envelope = sample(1000, 1);
  const answer = {
    signed_bytes: Buffer.from(envelope).toString("base64"),
    signer_certificate: Buffer.from("cert").toString("base64"),
    signing_time: "2026-12-16T14:03:07.123456+00:00",
    certificate_chain: [Buffer.from("ca1").toString("base64"), Buffer.from("ca2").toString("base64")],
    digest_algorithm: "SHA-256",
    signature_algorithm: "RSA-SHA256",
    signer_name: "Fulana de Tal",
  };

  it("sends the document as one JSON body and decodes the envelope", async () => {
    const document = sample(C + 1, 2);
    for (const [input, name, shown] of [
      [document, "contrato \"final\".pdf", "contrato \"final\".pdf"],
      [document.buffer, undefined, "documento"],
      [new File([document], "arquivo ç.pdf"), undefined, "arquivo ç.pdf"],
      [new Blob([document]), "blob.bin", "blob.bin"],
    ]) {
      await withBrowser({ fetch: json(200, answer), permission: "granted" }, async (calls) => {
        const result = await new QuorvelClient({ url: AGENT }).sign(input, name);
        assert.equal(calls.length, 1);
        assert.equal(calls[0].method, "POST");
        assert.equal(calls[0].url, `${AGENT}/sign`);
        assert.equal(calls[0].body.type, "application/json");
        const sent = JSON.parse(await calls[0].body.text());
        assert.deepEqual(Object.keys(sent), ["document_bytes", "document_name"]);
        assert.equal(sent.document_name, shown);
        assert.deepEqual(new Uint8Array(Buffer.from(sent.document_bytes, "base64")), document);
        assert.deepEqual(result.envelope, envelope);
        assert.equal(new TextDecoder().decode(result.signerCertificate), "cert");
        assert.deepEqual(result.chain.map((c) => new TextDecoder().decode(c)), ["ca1", "ca2"]);
        assert.equal(result.signingTime.toISOString(), "2026-12-16T14:03:07.123Z");
        assert.equal(result.signerName, "Fulana de Tal");
        assert.equal(result.digestAlgorithm, "SHA-256");
        assert.equal(result.signatureAlgorithm, "RSA-SHA256");
      });
    }
  });

  it("refuses a document over the limit before sending anything", async () => {
    await withBrowser({ fetch: json(200, answer), permission: "granted" }, async (calls) => {
      const client = new QuorvelClient({ url: AGENT });
      const tooLarge = new Uint8Array(maxDocumentSize("grande.bin") + 1);
      assert.equal(await codeOf(client.sign(tooLarge, "grande.bin")), "DOCUMENT_TOO_LARGE");
      assert.equal(calls.length, 0);
      await assert.rejects(client.sign("texto", "a.txt"), TypeError);
    });
  });

  it("treats a success body that is not a signature as an unexpected answer", () => {
    for (const broken of [{}, { ...answer, signed_bytes: "QR==" }, { ...answer, signing_time: "ontem" },
      { ...answer, certificate_chain: "x" }, { ...answer, signer_name: null }]) {
      assert.throws(() => signResultFromAnswer(broken), SyntaxError);
    }
  });
});

// ---- the user's certificates and the choice of one -------------------------------------------

const described = (subject, validTo = "2027-06-01T00:00:00+00:00", expired = false) => ({
  serial: "01:23", subject_cn: subject, issuer_cn: "AC Teste", valid_from: "2025-01-01T00:00:00+00:00",
  valid_to: validTo, is_expired: expired, key_algorithm: "RSA-2048",
});
const icp = (fields) => ({ type: null, cpf: null, cnpj: null, company_name: null,
  responsible_name: null, responsible_cpf: null, level: null, ...fields });
const listed = (hexDigit, subject, fields, more = {}) => ({
  id: hexDigit.repeat(64), ...described(subject, more.validTo, more.expired), source: "a1",
  is_default: false, icp_brasil: fields === null ? null : icp(fields), ...more.members,
});

const FULANA_CPF = "12345678909";
const BELTRANO_CPF = "98765432100";
const EMPRESA_CNPJ = "12345678000195";
const LIST = [
  listed("a", "FULANA DE TAL:12345678909", { type: "e-CPF", cpf: FULANA_CPF, level: "A3" },
    { members: { is_default: true, source: "a3" } }),
  listed("b", "FULANA DE TAL:12345678909", { type: "e-CPF", cpf: FULANA_CPF, level: "A1" },
    { validTo: "2026-01-01T00:00:00+00:00", expired: true }),
  listed("c", "EMPRESA EXEMPLO LTDA:12345678000195", { type: "e-CNPJ", cnpj: EMPRESA_CNPJ,
    company_name: "EMPRESA EXEMPLO LTDA", responsible_name: "FULANA DE TAL",
    responsible_cpf: FULANA_CPF, level: "A1" }),
  listed("d", "EMPRESA EXEMPLO LTDA:12345678000195", { type: "e-CNPJ", cnpj: EMPRESA_CNPJ,
    responsible_name: "BELTRANO", responsible_cpf: BELTRANO_CPF, level: "A3" },
  { validTo: "2028-01-01T00:00:00+00:00" }),
  listed("e", "Servidor de Testes", null),
];

describe("certificate list", () => {
  it("reads every entry, its identity and whether the list is complete", () => {
    const { certificates, complete } = certificatesFromAnswer({
      certificate: described("FULANA DE TAL:12345678909"), certificates: LIST,
      certificates_allowed: true });
    assert.equal(complete, true);
    assert.deepEqual(certificates.map((c) => [c.id[0], c.source, c.isDefault, c.icpBrasil?.type ?? null]),
      [["a", "a3", true, "e-CPF"], ["b", "a1", false, "e-CPF"], ["c", "a1", false, "e-CNPJ"],
        ["d", "a1", false, "e-CNPJ"], ["e", "a1", false, null]]);
    assert.deepEqual(certificates[2].icpBrasil, { type: "e-CNPJ", cpf: null, cnpj: EMPRESA_CNPJ,
      companyName: "EMPRESA EXEMPLO LTDA", responsibleName: "FULANA DE TAL",
      responsibleCpf: FULANA_CPF, level: "A1" });
    assert.equal(certificates[1].isExpired, true);
    assert.equal(certificates[3].validTo.toISOString(), "2028-01-01T00:00:00.000Z");
    assert.equal(certificates[0].subjectCn, "FULANA DE TAL:12345678909");
  });

  it("has only the default until the page is allowed, and from an agent older than the list", () => {
    const notYet = certificatesFromAnswer({ certificate: described("X"),
      certificates: [LIST[0]], certificates_allowed: false });
    assert.equal(notYet.complete, false);
    assert.equal(notYet.certificates.length, 1);

    const older = certificatesFromAnswer({ certificate: described("Antigo") });
    assert.equal(older.complete, false);
    assert.deepEqual(older.certificates.map((c) => [c.id, c.source, c.isDefault, c.icpBrasil,
      c.subjectCn]), [[null, null, true, null, "Antigo"]]);
    assert.deepEqual(certificatesFromAnswer({ certificate: null }),
      { certificates: [], complete: false });
  });

  it("refuses a list it cannot read", () => {
    const good = LIST[0];
    const broken = [
      ["no certificate member", { certificates: [good], certificates_allowed: true }],
      ["certificates not an array", { certificate: null, certificates: {}, certificates_allowed: true }],
      ["no certificates_allowed", { certificate: null, certificates: [good] }],
      ["upper-case id", { ...good, id: "A".repeat(64) }],
      ["short id", { ...good, id: "a".repeat(63) }],
      ["unknown source", { ...good, source: "a2" }],
      ["is_default missing", { ...good, is_default: undefined }],
      ["icp_brasil missing", { ...good, icp_brasil: undefined }],
      ["icp_brasil a list", { ...good, icp_brasil: [] }],
      ["a CPF that is a number", { ...good, icp_brasil: icp({ type: "e-CPF", cpf: 12345678909 }) }],
      ["no validity", { ...good, valid_to: "amanhã" }],
    ];
    for (const [what, value] of broken) {
      const body = "certificates" in value || "certificate" in value
        ? value
        : { certificate: null, certificates: [JSON.parse(JSON.stringify(value))],
          certificates_allowed: true };
      assert.throws(() => certificatesFromAnswer(body), SyntaxError, what);
    }
    // A member a newer agent leaves out of icp_brasil is read as absent.
    const { icp_brasil: { level, ...withoutLevel } } = good;
    const [entry] = certificatesFromAnswer({ certificate: null,
      certificates: [{ ...good, icp_brasil: withoutLevel }], certificates_allowed: true }).certificates;
    assert.equal(entry.icpBrasil.level, null);
    assert.equal(entry.icpBrasil.cpf, FULANA_CPF);
  });

  it("is asked of the agent with GET /certificates", async () => {
    const answers = [
      json(200, { certificate: described("X"), certificates: LIST, certificates_allowed: true }),
      json(200, { certificate: null, certificates: [{ ...LIST[0], id: "x" }], certificates_allowed: true }),
    ];
    await withBrowser({ fetch: (u, i, n) => answers[n - 1](u, i), permission: "granted" },
      async (calls) => {
        const client = new QuorvelClient({ url: AGENT });
        const list = await client.certificates();
        assert.equal(list.certificates.length, LIST.length);
        assert.deepEqual([calls[0].method, calls[0].url], ["GET", `${AGENT}/certificates`]);
        assert.equal(await codeOf(client.certificates()), "INVALID_RESPONSE");
      });
  });
});

describe("findCertificate", () => {
  const certificates = certificatesFromAnswer({ certificate: null, certificates: LIST,
    certificates_allowed: true }).certificates;
  const idOf = (entry) => (entry === null ? null : entry.id[0]);

  it("finds a holder by CPF and a company by CNPJ, punctuation or not", () => {
    const table = [
      // [query, the first hex digit of the id found, or null, why]
      [{ cpf: FULANA_CPF }, "a", "the valid e-CPF, not the expired one"],
      [{ cpf: "123.456.789-09" }, "a", "punctuated CPF"],
      [{ cpf: BELTRANO_CPF }, null, "a responsible person's CPF alone finds no e-CNPJ"],
      [{ cpf: "111.111.111-11" }, null, "nobody"],
      [{ cnpj: "12.345.678/0001-95" }, "d", "of two e-CNPJs, the one valid for longer"],
      [{ cnpj: EMPRESA_CNPJ, cpf: "123.456.789-09" }, "c", "the company's, for that person"],
      [{ cnpj: EMPRESA_CNPJ, cpf: BELTRANO_CPF }, "d", "the company's, for the other person"],
      [{ cnpj: "99999999000191" }, null, "another company"],
      [{ cnpj: EMPRESA_CNPJ, cpf: "11111111111" }, null, "a person who does not answer for it"],
    ];
    for (const [query, found, why] of table) {
      assert.equal(idOf(findCertificate(certificates, query)), found, why);
    }
  });

  it("prefers a valid certificate, then the default, then the one valid for longer", () => {
    const twin = (hexDigit, more) => certificatesFromAnswer({ certificate: null,
      certificates: [listed(hexDigit, "X", { type: "e-CPF", cpf: FULANA_CPF }, more)],
      certificates_allowed: true }).certificates[0];
    const expiredDefault = twin("1", { expired: true, validTo: "2029-01-01T00:00:00+00:00",
      members: { is_default: true } });
    const validShort = twin("2", { validTo: "2026-12-31T00:00:00+00:00" });
    const validLong = twin("3", { validTo: "2027-12-31T00:00:00+00:00" });
    const validDefault = twin("4", { validTo: "2026-06-30T00:00:00+00:00", members: { is_default: true } });
    const cases = [
      [[expiredDefault, validShort], "2"],
      [[validShort, validLong], "3"],
      [[validLong, validDefault, validShort], "4"],
      [[expiredDefault], "1"],
    ];
    for (const [list, found] of cases) {
      assert.equal(idOf(findCertificate(list, { cpf: FULANA_CPF })), found);
      assert.equal(idOf(findCertificate([...list].reverse(), { cpf: FULANA_CPF })), found);
    }
  });

  it("refuses a query without a CPF or CNPJ of the right length", () => {
    for (const query of [{}, { cpf: "123" }, { cnpj: FULANA_CPF }, { cpf: "1234567890912" },
      { cpf: null, cnpj: undefined }]) {
      assert.throws(() => findCertificate(certificates, query), TypeError, JSON.stringify(query));
    }
  });

  it("asks the agent for the list when called on the client", async () => {
    const answer = json(200, { certificate: null, certificates: LIST, certificates_allowed: true });
    await withBrowser({ fetch: answer, permission: "granted" }, async (calls) => {
      const client = new QuorvelClient({ url: AGENT });
      assert.equal(idOf(await client.findCertificate({ cnpj: EMPRESA_CNPJ, cpf: FULANA_CPF })), "c");
      assert.equal(await client.findCertificate({ cpf: BELTRANO_CPF }), null);
      assert.equal(calls.length, 2);
    });
  });
});

describe("sign with a chosen certificate", () => {
  const chosen = "c".repeat(64);
  const answer = (fields) => ({
    signed_bytes: Buffer.from(sample(64, 9)).toString("base64"),
    signer_certificate: Buffer.from("cert").toString("base64"),
    signing_time: "2026-12-16T14:03:07+00:00", certificate_chain: [], digest_algorithm: "SHA-256",
    signature_algorithm: "ECDSA-SHA256", signer_name: "EMPRESA EXEMPLO LTDA", ...fields,
  });

  it("sends certificate_id and hands over only a signature by that certificate", async () => {
    const table = [
      // [certificateId asked, the answer's certificate_id (undefined: left out), code or null]
      [chosen, chosen, null],
      [chosen, undefined, "CERTIFICATE_NOT_HONOURED"],
      [chosen, "a".repeat(64), "CERTIFICATE_NOT_HONOURED"],
      [undefined, "a".repeat(64), null],
      [undefined, undefined, null],
      [null, undefined, null],
    ];
    for (const [asked, echoed, code] of table) {
      const what = `asked ${asked}, answered ${echoed}`;
      await withBrowser({ fetch: json(200, answer({ certificate_id: echoed })), permission: "granted" },
        async (calls) => {
          const client = new QuorvelClient({ url: AGENT });
          const document = sample(10, 3);
          const pending = client.sign(document, "contrato.pdf", { certificateId: asked });
          if (code) {
            const error = await pending.then(() => assert.fail(what), (e) => e);
            assert.equal(error.code, code, what);
            assert.equal(error.message, MESSAGES.CERTIFICATE_NOT_HONOURED);
          } else {
            const result = await pending;
            assert.equal(result.certificateId, echoed ?? null, what);
            assert.equal(result.signerName, "EMPRESA EXEMPLO LTDA");
          }
          const text = await calls[0].body.text();
          const sent = JSON.parse(text);
          assert.deepEqual(Object.keys(sent), typeof asked === "string"
            ? ["document_bytes", "document_name", "certificate_id"]
            : ["document_bytes", "document_name"], what);
          assert.equal(sent.certificate_id, typeof asked === "string" ? asked : undefined, what);
          assert.equal(Buffer.byteLength(text), signBodySize(10, "contrato.pdf", asked ?? undefined));
        });
    }
  });

  it("passes the agent's refusal of an unknown certificate through", async () => {
    const message = "O certificado pedido não está disponível neste computador.";
    await withBrowser({ fetch: json(422, { error: "CERTIFICATE_NOT_FOUND", message,
      request_id: "r-9" }), permission: "granted" }, async () => {
      const error = await new QuorvelClient({ url: AGENT })
        .sign(sample(5), "a.pdf", { certificateId: chosen }).then(() => assert.fail(), (e) => e);
      assert.deepEqual([error.code, error.message, error.status, error.requestId],
        ["CERTIFICATE_NOT_FOUND", message, 422, "r-9"]);
    });
  });

  it("refuses a certificateId that is not an id before sending anything", async () => {
    await withBrowser({ fetch: json(200, answer({})), permission: "granted" }, async (calls) => {
      const client = new QuorvelClient({ url: AGENT });
      for (const bad of [42, { id: chosen }, ["x"]]) {
        await assert.rejects(client.sign(sample(5), "a.pdf", { certificateId: bad }), TypeError);
      }
      assert.equal(calls.length, 0);
    });
  });

  it("counts certificate_id in the size of the body", () => {
    for (const name of ["x.pdf", "contrato de prestação de serviços.pdf"]) {
      const max = maxDocumentSize(name, chosen);
      const body = `{"document_bytes":"${"A".repeat(4 * Math.ceil(max / 3))}",` +
        `"document_name":${JSON.stringify(name)},"certificate_id":"${chosen}"}`;
      assert.equal(signBodySize(max, name, chosen), Buffer.byteLength(body), name);
      assert.ok(signBodySize(max, name, chosen) <= MAX_BODY_BYTES, name);
      assert.ok(signBodySize(max + 1, name, chosen) > MAX_BODY_BYTES, name);
      assert.equal(signBodySize(max, name, chosen) - signBodySize(max, name),
        `,"certificate_id":"${chosen}"`.length);
    }
  });

  it("treats a certificate_id that is not an id as an unexpected answer", () => {
    for (const id of ["C".repeat(64), "abc", 7, null]) {
      if (id === null) {
        assert.equal(signResultFromAnswer(answer({ certificate_id: null })).certificateId, null);
      } else {
        assert.throws(() => signResultFromAnswer(answer({ certificate_id: id })), SyntaxError);
      }
    }
  });
});

describe("sign in a format", () => {
  const answer = (fields) => ({
    signed_bytes: Buffer.from(sample(64, 11)).toString("base64"),
    signer_certificate: Buffer.from("cert").toString("base64"),
    signing_time: "2026-12-16T14:03:07+00:00", certificate_chain: [], digest_algorithm: "SHA-256",
    signature_algorithm: "RSA-SHA256", signer_name: "FULANA DE TAL", ...fields,
  });

  it("sends the format and the PDF members only when given, and names the download", async () => {
    const appearance = { page: 1, x: 36, y: 36, width: 200, height: 50 };
    const table = [
      // [options, members sent besides the document, the answer's format, result or code]
      [{}, {}, undefined, { format: "cades", fileName: "contrato.pdf.p7s",
        type: "application/pkcs7-signature" }],
      [{ format: "cades" }, { format: "cades" }, "cades", { format: "cades",
        fileName: "contrato.pdf.p7s", type: "application/pkcs7-signature" }],
      [{ format: "cades-detached" }, { format: "cades-detached" }, "cades-detached",
        { format: "cades-detached", fileName: "contrato.pdf.p7s",
          type: "application/pkcs7-signature" }],
      [{ format: "pades", reason: "Aprovação", location: "Brasília", fieldName: "Assinatura1",
        certify: false, appearance },
      { format: "pades", reason: "Aprovação", location: "Brasília", field_name: "Assinatura1",
        certify: false, appearance }, "pades",
      { format: "pades", fileName: "contrato-assinado.pdf", type: "application/pdf" }],
      [{ format: "pades", reason: null, certify: undefined }, { format: "pades" }, "pades",
        { format: "pades", fileName: "contrato-assinado.pdf", type: "application/pdf" }],
      // An agent that does not know the member answers with the attached envelope.
      [{ format: "pades" }, { format: "pades" }, undefined, "FORMAT_NOT_HONOURED"],
      [{ format: "cades-detached" }, { format: "cades-detached" }, "cades", "FORMAT_NOT_HONOURED"],
      [{ format: "cades" }, { format: "cades" }, undefined, { format: "cades",
        fileName: "contrato.pdf.p7s", type: "application/pkcs7-signature" }],
    ];
    for (const [options, members, answered, expected] of table) {
      const what = JSON.stringify(options) + " answered " + answered;
      await withBrowser({ fetch: json(200, answer({ format: answered })), permission: "granted" },
        async (calls) => {
          const pending = new QuorvelClient({ url: AGENT }).sign(sample(10, 3), "contrato.pdf", options);
          if (typeof expected === "string") {
            const error = await pending.then(() => assert.fail(what), (e) => e);
            assert.equal(error.code, expected, what);
            assert.equal(error.message, MESSAGES.FORMAT_NOT_HONOURED);
          } else {
            const result = await pending;
            assert.equal(result.format, expected.format, what);
            assert.equal(result.fileName, expected.fileName, what);
            assert.equal(result.blob.type, expected.type, what);
            assert.deepEqual(new Uint8Array(await result.blob.arrayBuffer()), sample(64, 11), what);
            assert.deepEqual(result.signedBytes, sample(64, 11), what);
            assert.deepEqual(result.envelope, result.signedBytes, what);
          }
          const text = await calls[0].body.text();
          const sent = JSON.parse(text);
          assert.deepEqual(sent, { document_bytes: Buffer.from(sample(10, 3)).toString("base64"),
            document_name: "contrato.pdf", ...members }, what);
          assert.equal(Buffer.byteLength(text), signBodySize(10, "contrato.pdf", undefined,
            options), what);
        });
    }
  });

  it("refuses an unknown format before sending anything", async () => {
    await withBrowser({ fetch: json(200, answer({})), permission: "granted" }, async (calls) => {
      const client = new QuorvelClient({ url: AGENT });
      for (const bad of ["xades", "PAdES", 1, ["pades"]]) {
        await assert.rejects(client.sign(sample(5), "a.pdf", { format: bad }), TypeError);
      }
      assert.equal(calls.length, 0);
    });
  });

  it("passes the agent's refusal of a PDF through", async () => {
    const message = "O documento não é um PDF válido.";
    await withBrowser({ fetch: json(422, { error: "INVALID_DOCUMENT", message, request_id: "r-1" }),
      permission: "granted" }, async () => {
      const error = await new QuorvelClient({ url: AGENT })
        .sign(sample(5), "a.pdf", { format: "pades" }).then(() => assert.fail(), (e) => e);
      assert.deepEqual([error.code, error.message, error.status], ["INVALID_DOCUMENT", message, 422]);
    });
  });

  it("names downloads after the document", () => {
    const table = [
      ["contrato.pdf", "cades", "contrato.pdf.p7s"],
      ["contrato.pdf", "cades-detached", "contrato.pdf.p7s"],
      ["contrato.pdf", "pades", "contrato-assinado.pdf"],
      ["CONTRATO.PDF", "pades", "CONTRATO-assinado.pdf"],
      ["anexo.pdf.pdf", "pades", "anexo.pdf-assinado.pdf"],
      ["relatório", "pades", "relatório-assinado.pdf"],
      ["planilha.xlsx", undefined, "planilha.xlsx.p7s"],
    ];
    for (const [name, format, expected] of table) {
      assert.equal(signedFileName(name, format), expected, `${name} ${format}`);
    }
  });

  it("treats a format it does not know as an unexpected answer", () => {
    assert.equal(signResultFromAnswer(answer({})).format, "cades");
    assert.equal(signResultFromAnswer(answer({ format: "pades" })).format, "pades");
    for (const format of ["xades", 1, null]) {
      assert.throws(() => signResultFromAnswer(answer({ format })), SyntaxError);
    }
  });
});
