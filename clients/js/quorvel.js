// quorvel-client: talks to the quorvel desktop agent from a web page.
//
// The agent listens on the user's own computer (http://127.0.0.1:65432 by default) and answers
// only the origins on its allow-list. Every signature waits for the user's "Sim" in a desktop
// dialog (at most 180 s). This module has no dependencies and works in current browsers; the
// pure parts (base64, error mapping) also run under Node.

export const DEFAULT_URL = "http://127.0.0.1:65432";
/** Longer than the agent's 180 s confirmation wait, so the agent's own answer arrives first. */
export const DEFAULT_TIMEOUT_MS = 200_000;
/** Largest request body the agent reads (50 MiB); the document travels in base64 inside it. */
export const MAX_BODY_BYTES = 52_428_800;
/** How long the diagnosis after a failed request waits for each probe. */
export const PROBE_TIMEOUT_MS = 5_000;
/** Base64 works through the data in pieces of this many bytes (a multiple of 3). */
export const BASE64_CHUNK_BYTES = 3 * 16_384;

/** Messages of the diagnoses made by this client, for the page to show to its user. */
export const MESSAGES = Object.freeze({
  AGENT_NOT_RUNNING: "O quorvel não está em execução. Abra o quorvel e tente novamente.",
  ORIGIN_NOT_ALLOWED:
    "O quorvel está em execução, mas não atende a esta página ({origin}). Peça ao suporte que " +
    "inclua este endereço nas origens permitidas do quorvel e tente novamente.",
  LOCAL_NETWORK_ACCESS_DENIED:
    "O navegador bloqueou o acesso desta página ao quorvel no seu computador. Permita o acesso " +
    "à rede local nas configurações do site (ícone ao lado do endereço) e tente novamente.",
  TIMEOUT:
    "O quorvel não respondeu a tempo. Verifique se há uma confirmação aberta na janela do " +
    "quorvel e tente novamente.",
  ABORTED: "A operação foi cancelada.",
  CONNECTION_LOST: "A comunicação com o quorvel foi interrompida. Tente novamente.",
  DOCUMENT_TOO_LARGE:
    "O documento é grande demais: o quorvel assina documentos de até 37,5 MiB.",
  INVALID_RESPONSE:
    "O quorvel enviou uma resposta inesperada. Atualize o quorvel e tente novamente.",
  CERTIFICATE_NOT_HONOURED:
    "O quorvel não assinou com o certificado escolhido (uma versão antiga do quorvel não " +
    "atende a essa escolha), e a assinatura foi descartada. Atualize o quorvel e tente novamente.",
  FORMAT_NOT_HONOURED:
    "O quorvel não produziu a assinatura no formato pedido (uma versão antiga do quorvel só " +
    "produz .p7s), e a assinatura foi descartada. Atualize o quorvel e tente novamente.",
  UNKNOWN_AGENT_ERROR: "O quorvel não pôde concluir a operação (código {code}). Tente novamente.",
});

/** A failure of the agent or of the way to it; `code` says which, `message` is for the user. */
export class QuorvelError extends Error {
  /**
   * @param {string} code
   * @param {string} message
   * @param {{status?: number, requestId?: string, cause?: unknown}} [details]
   */
  constructor(code, message, details = {}) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.name = "QuorvelError";
    this.code = code;
    this.status = details.status ?? null;
    this.requestId = details.requestId ?? null;
  }
}

function fill(template, values) {
  return template.replace(/\{(\w+)\}/g, (whole, key) => (key in values ? values[key] : whole));
}

/** The client's own failure with its Portuguese message. */
export function clientError(code, details = {}) {
  const origin = globalThis.location?.origin ?? "esta página";
  return new QuorvelError(code, fill(MESSAGES[code], { origin, code }), details);
}

/**
 * The error for an agent's answer that is not a success. `body` is the parsed JSON body, or
 * undefined when the body was not JSON. The agent's code and Portuguese message go through as
 * they are, including codes this client does not know.
 */
export function errorFromAnswer(status, body) {
  if (body && typeof body === "object" && typeof body.error === "string" && body.error !== "") {
    const message =
      typeof body.message === "string" && body.message !== ""
        ? body.message
        : fill(MESSAGES.UNKNOWN_AGENT_ERROR, { code: body.error });
    const requestId = typeof body.request_id === "string" ? body.request_id : undefined;
    return new QuorvelError(body.error, message, { status, requestId });
  }
  return clientError("INVALID_RESPONSE", { status });
}

// ---- base64 (standard alphabet, padded, no line breaks) -------------------------------------

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const ENCODE = new Uint8Array(64);
// Indexed by UTF-16 code unit, so any character of a string can be looked up directly.
const DECODE = new Int8Array(65536).fill(-1);
for (let i = 0; i < 64; i++) {
  ENCODE[i] = ALPHABET.charCodeAt(i);
  DECODE[ALPHABET.charCodeAt(i)] = i;
}
const PAD = 61; // "="

/** Length of the base64 text of `n` bytes. */
export function base64Length(n) {
  return 4 * Math.ceil(n / 3);
}

// Encodes bytes[from, to) into out at `at`; (to - from) is a multiple of 3 except at the end.
function encodeRange(bytes, from, to, out, at) {
  let i = from;
  const whole = from + (to - from) - ((to - from) % 3);
  for (; i < whole; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[at++] = ENCODE[n >>> 18];
    out[at++] = ENCODE[(n >>> 12) & 63];
    out[at++] = ENCODE[(n >>> 6) & 63];
    out[at++] = ENCODE[n & 63];
  }
  const rest = to - i;
  if (rest === 1) {
    const n = bytes[i] << 16;
    out[at++] = ENCODE[n >>> 18];
    out[at++] = ENCODE[(n >>> 12) & 63];
    out[at++] = PAD;
    out[at++] = PAD;
  } else if (rest === 2) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out[at++] = ENCODE[n >>> 18];
    out[at++] = ENCODE[(n >>> 12) & 63];
    out[at++] = ENCODE[(n >>> 6) & 63];
    out[at++] = PAD;
  }
  return at;
}

/**
 * Base64 text of `bytes` as ASCII bytes, made chunk by chunk into one buffer (a request body can
 * carry it as it is, without ever building a 50 MiB string).
 * @param {Uint8Array} bytes
 * @param {number} [chunkBytes]
 */
export function encodeBase64Bytes(bytes, chunkBytes = BASE64_CHUNK_BYTES) {
  if (chunkBytes <= 0 || chunkBytes % 3 !== 0) {
    throw new RangeError("chunkBytes must be a positive multiple of 3");
  }
  const out = new Uint8Array(base64Length(bytes.length));
  let at = 0;
  for (let from = 0; from < bytes.length; from += chunkBytes) {
    at = encodeRange(bytes, from, Math.min(from + chunkBytes, bytes.length), out, at);
  }
  return out;
}

/** Base64 text of `bytes` as a string, decoded to text one chunk at a time. */
export function encodeBase64(bytes, chunkBytes = BASE64_CHUNK_BYTES) {
  const ascii = encodeBase64Bytes(bytes, chunkBytes);
  const decoder = new TextDecoder("latin1");
  const step = (chunkBytes / 3) * 4;
  const parts = [];
  for (let from = 0; from < ascii.length; from += step) {
    parts.push(decoder.decode(ascii.subarray(from, Math.min(from + step, ascii.length))));
  }
  return parts.join("");
}

/**
 * The bytes of a base64 text (standard alphabet, "=" padding, no blanks); a text that is not
 * that throws a SyntaxError. Works through the text one chunk of characters at a time.
 * @param {string} text
 * @param {number} [chunkBytes] bytes decoded per chunk (a multiple of 3)
 */
export function decodeBase64(text, chunkBytes = BASE64_CHUNK_BYTES) {
  if (typeof text !== "string") {
    throw new SyntaxError("base64 text expected");
  }
  if (chunkBytes <= 0 || chunkBytes % 3 !== 0) {
    throw new RangeError("chunkBytes must be a positive multiple of 3");
  }
  const length = text.length;
  if (length % 4 !== 0) {
    throw new SyntaxError("base64 length is not a multiple of 4");
  }
  let padding = 0;
  if (length > 0 && text.charCodeAt(length - 1) === PAD) {
    padding = text.charCodeAt(length - 2) === PAD ? 2 : 1;
  }
  const out = new Uint8Array((length / 4) * 3 - padding);
  const step = (chunkBytes / 3) * 4;
  let at = 0;
  for (let from = 0; from < length; from += step) {
    const to = Math.min(from + step, length);
    // The last quartet (with its padding) is handled after the loop.
    const whole = to === length && length > 0 ? to - 4 : to;
    for (let i = from; i < whole; i += 4) {
      const a = DECODE[text.charCodeAt(i)];
      const b = DECODE[text.charCodeAt(i + 1)];
      const c = DECODE[text.charCodeAt(i + 2)];
      const d = DECODE[text.charCodeAt(i + 3)];
      if ((a | b | c | d) < 0) {
        throw new SyntaxError(`invalid base64 character near offset ${i}`);
      }
      const n = (a << 18) | (b << 12) | (c << 6) | d;
      out[at++] = n >>> 16;
      out[at++] = (n >>> 8) & 0xff;
      out[at++] = n & 0xff;
    }
  }
  if (length > 0) {
    const i = length - 4;
    const a = DECODE[text.charCodeAt(i)];
    const b = DECODE[text.charCodeAt(i + 1)];
    const c = padding >= 2 ? 0 : DECODE[text.charCodeAt(i + 2)];
    const d = padding >= 1 ? 0 : DECODE[text.charCodeAt(i + 3)];
    if ((a | b | c | d) < 0) {
      throw new SyntaxError(`invalid base64 character near offset ${i}`);
    }
    const n = (a << 18) | (b << 12) | (c << 6) | d;
    out[at++] = n >>> 16;
    if (padding < 2) out[at++] = (n >>> 8) & 0xff;
    if (padding < 1) out[at++] = n & 0xff;
    // Bits that padding says are unused must be zero (canonical base64).
    if ((padding === 2 && (b & 15) !== 0) || (padding === 1 && (c & 3) !== 0)) {
      throw new SyntaxError("non-canonical base64 padding");
    }
  }
  return out;
}

// ---- request body ---------------------------------------------------------------------------

const utf8 = new TextEncoder();

/** The signature formats: attached .p7s (the default), .p7s beside the document, signed PDF. */
export const FORMATS = Object.freeze(["cades", "cades-detached", "pades"]);

// The request members of sign()'s options besides the certificate, by option name.
const SIGN_MEMBERS = [
  ["format", "format"],
  ["reason", "reason"],
  ["location", "location"],
  ["fieldName", "field_name"],
  ["certify", "certify"],
  ["appearance", "appearance"],
];

// The body around the document's base64 text; `certificate_id` and the other members only when
// given (neither undefined nor null), so that a request without them is what agents before them
// received.
function bodyParts(name, certificateId, members = {}) {
  const head = utf8.encode('{"document_bytes":"');
  let rest =
    certificateId === undefined ? "" : `,"certificate_id":${JSON.stringify(certificateId)}`;
  for (const [option, member] of SIGN_MEMBERS) {
    const value = members[option];
    if (value !== undefined && value !== null) rest += `,"${member}":${JSON.stringify(value)}`;
  }
  const tail = utf8.encode(`","document_name":${JSON.stringify(name)}${rest}}`);
  return { head, tail };
}

/**
 * Size of the /sign request body for a document of `documentBytes` bytes named `name`, signed
 * with the certificate `certificateId` (the agent's choice when undefined) and the sign()
 * options `members` (format, reason, location, fieldName, certify, appearance; others ignored).
 */
export function signBodySize(documentBytes, name, certificateId, members = {}) {
  const { head, tail } = bodyParts(name, certificateId, members);
  return head.length + base64Length(documentBytes) + tail.length;
}

/** The largest document, in bytes, that the agent accepts under the name `name`. */
export function maxDocumentSize(name = "documento", certificateId = undefined, members = {}) {
  const { head, tail } = bodyParts(name, certificateId, members);
  return Math.floor((MAX_BODY_BYTES - head.length - tail.length) / 4) * 3;
}

/**
 * The name to save a signature under: "<name>.p7s" for both CAdES forms, "<name>-assinado.pdf"
 * for a signed PDF (one trailing ".pdf" of the name left out).
 */
export function signedFileName(name, format = "cades") {
  const shown = String(name);
  if (format === "pades") return `${shown.replace(/\.pdf$/i, "")}-assinado.pdf`;
  return `${shown}.p7s`;
}

async function documentBytes(document) {
  if (document instanceof Uint8Array) return document;
  if (document instanceof ArrayBuffer) return new Uint8Array(document);
  if (ArrayBuffer.isView(document)) {
    return new Uint8Array(document.buffer, document.byteOffset, document.byteLength);
  }
  if (typeof Blob !== "undefined" && document instanceof Blob) {
    return new Uint8Array(await document.arrayBuffer());
  }
  throw new TypeError("document must be a Uint8Array, an ArrayBuffer or a Blob");
}

// ---- answers ----------------------------------------------------------------------------------

// "2026-12-16T14:03:07.123456+00:00": Date reads at most milliseconds everywhere.
function parseInstant(text) {
  if (typeof text !== "string") return null;
  const date = new Date(text.replace(/(\.\d{3})\d+/, "$1"));
  return Number.isNaN(date.getTime()) ? null : date;
}

function requireFields(body, fields) {
  if (!body || typeof body !== "object") return false;
  return fields.every(([key, type]) =>
    type === "array" ? Array.isArray(body[key]) : typeof body[key] === type,
  );
}

/** The result of a /sign success body; throws a SyntaxError when the body is not one. */
export function signResultFromAnswer(body) {
  const ok = requireFields(body, [
    ["signed_bytes", "string"],
    ["signer_certificate", "string"],
    ["signing_time", "string"],
    ["certificate_chain", "array"],
    ["digest_algorithm", "string"],
    ["signature_algorithm", "string"],
    ["signer_name", "string"],
  ]);
  const signingTime = ok ? parseInstant(body.signing_time) : null;
  if (!ok || !signingTime) {
    throw new SyntaxError("not a signature answer");
  }
  const certificateId = "certificate_id" in body ? body.certificate_id : null;
  if (certificateId !== null && !isCertificateId(certificateId)) {
    throw new SyntaxError("bad certificate_id");
  }
  // An answer without "format" is the attached envelope every agent makes by default.
  const format = "format" in body ? body.format : "cades";
  if (!FORMATS.includes(format)) {
    throw new SyntaxError("bad format");
  }
  return {
    format,
    envelope: decodeBase64(body.signed_bytes),
    signerCertificate: decodeBase64(body.signer_certificate),
    chain: body.certificate_chain.map((item) => decodeBase64(item)),
    signingTime,
    signerName: body.signer_name,
    digestAlgorithm: body.digest_algorithm,
    signatureAlgorithm: body.signature_algorithm,
    certificateId,
  };
}

function healthFromAnswer(body) {
  if (
    !requireFields(body, [
      ["status", "string"],
      ["version", "string"],
      ["certificate_configured", "boolean"],
      ["certificate_valid", "boolean"],
      ["uptime_seconds", "number"],
    ])
  ) {
    throw new SyntaxError("not a health answer");
  }
  return {
    status: body.status,
    version: body.version,
    certificateConfigured: body.certificate_configured,
    certificateValid: body.certificate_valid,
    uptimeSeconds: body.uptime_seconds,
  };
}

// A certificate's id: the SHA-256 of its DER in lower-case hexadecimal.
const CERTIFICATE_ID = /^[0-9a-f]{64}$/;

function isCertificateId(value) {
  return typeof value === "string" && CERTIFICATE_ID.test(value);
}

// The members every certificate description has, agents before the list included.
function describedCertificate(c) {
  if (
    !requireFields(c, [
      ["serial", "string"],
      ["subject_cn", "string"],
      ["issuer_cn", "string"],
      ["valid_from", "string"],
      ["valid_to", "string"],
      ["is_expired", "boolean"],
      ["key_algorithm", "string"],
    ])
  ) {
    throw new SyntaxError("not a certificate description");
  }
  const validFrom = parseInstant(c.valid_from);
  const validTo = parseInstant(c.valid_to);
  if (!validFrom || !validTo) throw new SyntaxError("bad validity instants");
  return {
    serial: c.serial,
    subjectCn: c.subject_cn,
    issuerCn: c.issuer_cn,
    validFrom,
    validTo,
    isExpired: c.is_expired,
    keyAlgorithm: c.key_algorithm,
  };
}

function certificateFromAnswer(body) {
  if (!body || typeof body !== "object" || !("certificate" in body)) {
    throw new SyntaxError("not a certificate answer");
  }
  return body.certificate === null ? null : describedCertificate(body.certificate);
}

// A member of icp_brasil: text, or null where the certificate does not carry it. A member a
// newer agent leaves out reads as null.
function textOrNull(object, key) {
  const value = object[key];
  if (value === undefined || value === null) return null;
  if (typeof value !== "string") throw new SyntaxError(`bad icp_brasil.${key}`);
  return value;
}

function icpBrasilFromAnswer(value) {
  if (value === null) return null;
  if (!value || typeof value !== "object" || Array.isArray(value)) {
    throw new SyntaxError("bad icp_brasil");
  }
  return {
    type: textOrNull(value, "type"),
    cpf: textOrNull(value, "cpf"),
    cnpj: textOrNull(value, "cnpj"),
    companyName: textOrNull(value, "company_name"),
    responsibleName: textOrNull(value, "responsible_name"),
    responsibleCpf: textOrNull(value, "responsible_cpf"),
    level: textOrNull(value, "level"),
  };
}

function certificateEntryFromAnswer(c) {
  const described = describedCertificate(c);
  if (
    !isCertificateId(c.id) ||
    (c.source !== "a1" && c.source !== "a3") ||
    typeof c.is_default !== "boolean" ||
    !("icp_brasil" in c)
  ) {
    throw new SyntaxError("not a certificate of the list");
  }
  return {
    id: c.id,
    ...described,
    source: c.source,
    isDefault: c.is_default,
    icpBrasil: icpBrasilFromAnswer(c.icp_brasil),
  };
}

/**
 * The list of a /certificates answer. An agent from before the list sends only the default
 * `certificate`: it becomes the one entry, without id (it cannot be asked for by id, and signs
 * when none is asked for).
 */
export function certificatesFromAnswer(body) {
  if (!body || typeof body !== "object" || !("certificate" in body)) {
    throw new SyntaxError("not a certificate answer");
  }
  if (!("certificates" in body)) {
    const only = certificateFromAnswer(body);
    const certificates = only
      ? [{ id: null, ...only, source: null, isDefault: true, icpBrasil: null }]
      : [];
    return { certificates, complete: false };
  }
  if (!Array.isArray(body.certificates) || typeof body.certificates_allowed !== "boolean") {
    throw new SyntaxError("not a certificate list");
  }
  return {
    certificates: body.certificates.map(certificateEntryFromAnswer),
    complete: body.certificates_allowed,
  };
}

const onlyDigits = (text) => String(text).replace(/\D+/g, "");

/**
 * The certificate of `certificates` that a page's user of this CPF and/or CNPJ signs with, or
 * null. Punctuation is ignored ("123.456.789-09" is "12345678909"). `{ cpf }` finds the e-CPF
 * of that holder; `{ cnpj }` the e-CNPJ of that company; both together, the e-CNPJ of that
 * company whose responsible person has that CPF. Among several, a valid one comes before an
 * expired one, then the default, then the one valid for longer.
 */
export function findCertificate(certificates, { cpf, cnpj } = {}) {
  const wantedCpf = cpf === undefined || cpf === null ? null : onlyDigits(cpf);
  const wantedCnpj = cnpj === undefined || cnpj === null ? null : onlyDigits(cnpj);
  if (wantedCpf === null && wantedCnpj === null) {
    throw new TypeError("findCertificate needs a cpf or a cnpj");
  }
  if ((wantedCpf !== null && wantedCpf.length !== 11) ||
    (wantedCnpj !== null && wantedCnpj.length !== 14)) {
    throw new TypeError("a CPF has 11 digits and a CNPJ 14");
  }
  const matches = certificates.filter(({ icpBrasil: id }) => {
    if (!id) return false;
    if (wantedCnpj !== null) {
      return id.type === "e-CNPJ" && id.cnpj === wantedCnpj &&
        (wantedCpf === null || id.responsibleCpf === wantedCpf);
    }
    return id.type === "e-CPF" && id.cpf === wantedCpf;
  });
  matches.sort((a, b) =>
    Number(a.isExpired) - Number(b.isExpired) ||
    Number(b.isDefault) - Number(a.isDefault) ||
    b.validTo.getTime() - a.validTo.getTime());
  return matches[0] ?? null;
}

// ---- the way to the agent -------------------------------------------------------------------

const LOOPBACK_HOST = /^(localhost|.*\.localhost|127(\.\d{1,3}){3}|\[::1\])$/i;

/**
 * The state of the browser's permission for this page to reach the user's own computer:
 * "granted", "denied", "prompt", or "unsupported" where the browser has no such permission.
 * Never throws.
 */
export async function localNetworkAccessState() {
  const permissions = globalThis.navigator?.permissions;
  if (!permissions || typeof permissions.query !== "function") return "unsupported";
  // Chrome's newer, finer name for loopback first; then the name of the whole feature.
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      const status = await permissions.query({ name });
      if (status && typeof status.state === "string") return status.state;
    } catch {
      // This browser does not know the name.
    }
  }
  return "unsupported";
}

// One request's deadline and cancellation: the caller's signal and the timeout, told apart.
class Deadline {
  constructor(timeoutMs, signal) {
    this.controller = new AbortController();
    this.reason = null;
    this.signal = signal;
    this.onAbort = () => this.stop("ABORTED");
    if (signal) {
      if (signal.aborted) this.reason = "ABORTED";
      else signal.addEventListener("abort", this.onAbort, { once: true });
    }
    this.timer =
      Number.isFinite(timeoutMs) && timeoutMs > 0
        ? setTimeout(() => this.stop("TIMEOUT"), timeoutMs)
        : null;
    if (this.reason) this.controller.abort();
  }

  stop(reason) {
    if (!this.reason) {
      this.reason = reason;
      this.controller.abort();
    }
  }

  done() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.signal?.removeEventListener("abort", this.onAbort);
  }
}

/** A client of one quorvel agent. */
export class QuorvelClient {
  /** @param {{url?: string, timeoutMs?: number, probeTimeoutMs?: number}} [options] */
  constructor({
    url = DEFAULT_URL,
    timeoutMs = DEFAULT_TIMEOUT_MS,
    probeTimeoutMs = PROBE_TIMEOUT_MS,
  } = {}) {
    this.url = String(url).replace(/\/+$/, "");
    this.timeoutMs = timeoutMs;
    this.probeTimeoutMs = probeTimeoutMs;
  }

  /** The agent's state: version, whether a certificate is loaded and valid, uptime. */
  async health({ signal, timeoutMs } = {}) {
    const body = await this.#request("GET", "/health", undefined, { signal, timeoutMs });
    return this.#read(body, healthFromAnswer);
  }

  /** The loaded certificate, or null when none is loaded. */
  async certificate({ signal, timeoutMs } = {}) {
    const body = await this.#request("GET", "/certificates", undefined, { signal, timeoutMs });
    return this.#read(body, certificateFromAnswer);
  }

  /**
   * The user's certificates. Until the user allows this page to see them all, the agent sends
   * only the default and `complete` is false (the agent asks the user meanwhile; ask again
   * later).
   */
  async certificates({ signal, timeoutMs } = {}) {
    const body = await this.#request("GET", "/certificates", undefined, { signal, timeoutMs });
    return this.#read(body, certificatesFromAnswer);
  }

  /** findCertificate() over this agent's certificates(): the entry, or null. */
  async findCertificate(wanted, options = {}) {
    const { certificates } = await this.certificates(options);
    return findCertificate(certificates, wanted);
  }

  /**
   * Asks for a signature of `document`; the user confirms it on the desktop.
   * @param {Uint8Array|ArrayBuffer|Blob} document
   * @param {string} [name] shown to the user in the confirmation; a File's own name by default
   * @param {{signal?: AbortSignal, timeoutMs?: number, certificateId?: string,
   *   format?: "cades"|"cades-detached"|"pades", reason?: string, location?: string,
   *   fieldName?: string, certify?: boolean,
   *   appearance?: {page: number, x: number, y: number, width: number, height: number}}} [options]
   *   certificateId: the id of the certificate to sign with (an entry of certificates()); the
   *   user then confirms with that one. Without it the user chooses, the default preselected.
   *   format: the attached .p7s (the agent's default), the .p7s kept beside the document, or
   *   the PDF itself signed; reason, location, fieldName, certify and appearance are for "pades"
   *   only (the agent refuses them with another format).
   */
  async sign(document, name, options = {}) {
    const { signal, timeoutMs, certificateId } = options;
    const chosen = certificateId ?? undefined;
    if (chosen !== undefined && typeof chosen !== "string") {
      throw new TypeError("certificateId must be a certificate's id");
    }
    const format = options.format ?? undefined;
    if (format !== undefined && !FORMATS.includes(format)) {
      throw new TypeError(`format must be one of ${FORMATS.join(", ")}`);
    }
    if (signal?.aborted) throw clientError("ABORTED");
    const shown = String(name ?? document?.name ?? "documento");
    const bytes = await documentBytes(document);
    if (signBodySize(bytes.length, shown, chosen, options) > MAX_BODY_BYTES) {
      throw clientError("DOCUMENT_TOO_LARGE");
    }
    const { head, tail } = bodyParts(shown, chosen, options);
    const body = new Blob([head, encodeBase64Bytes(bytes), tail], { type: "application/json" });
    const answer = await this.#request("POST", "/sign", body, { signal, timeoutMs });
    const result = this.#read(answer, signResultFromAnswer);
    // An agent that does not know certificate_id ignores it and signs with whatever the user
    // picked: an envelope by someone the page did not ask for must not reach it.
    if (chosen !== undefined && result.certificateId !== chosen) {
      throw clientError("CERTIFICATE_NOT_HONOURED", { status: 200 });
    }
    // An agent that does not know "format" answers with an attached envelope: a page that asked
    // for a signed PDF must not be handed a .p7s in its place.
    if (format !== undefined && result.format !== format) {
      throw clientError("FORMAT_NOT_HONOURED", { status: 200 });
    }
    const type = result.format === "pades" ? "application/pdf" : "application/pkcs7-signature";
    result.signedBytes = result.envelope;
    result.blob = new Blob([result.envelope], { type });
    result.fileName = signedFileName(shown, result.format);
    return result;
  }

  /** See localNetworkAccessState(). */
  localNetworkAccess() {
    return localNetworkAccessState();
  }

  #read(body, reader) {
    try {
      return reader(body);
    } catch (error) {
      throw clientError("INVALID_RESPONSE", { status: 200, cause: error });
    }
  }

  async #request(method, path, body, { signal, timeoutMs }) {
    const deadline = new Deadline(timeoutMs ?? this.timeoutMs, signal);
    try {
      if (deadline.reason) throw clientError(deadline.reason);
      let response;
      let text;
      try {
        response = await fetch(this.url + path, {
          method,
          body,
          cache: "no-store",
          credentials: "omit",
          signal: deadline.controller.signal,
        });
        text = await response.text();
      } catch (error) {
        if (deadline.reason) throw clientError(deadline.reason, { cause: error });
        if (response) throw clientError("CONNECTION_LOST", { cause: error });
        throw await this.#diagnose(error, signal);
      }
      let parsed;
      try {
        parsed = JSON.parse(text);
      } catch {
        parsed = undefined;
      }
      if (!response.ok) throw errorFromAnswer(response.status, parsed);
      if (parsed === undefined) throw clientError("INVALID_RESPONSE", { status: response.status });
      return parsed;
    } finally {
      deadline.done();
    }
  }

  // A request failed without an answer the page can read. A page cannot tell from that error
  // alone whether nothing listens or the agent refused this origin, so it asks again: first as
  // the page itself (the agent may have only dropped the connection), then without CORS, where
  // any answer at all (opaque to the page) proves that something listens.
  async #diagnose(cause, signal) {
    const probe = async (mode) => {
      const deadline = new Deadline(this.probeTimeoutMs, signal);
      try {
        const response = await fetch(this.url + "/health", {
          mode,
          cache: "no-store",
          credentials: "omit",
          signal: deadline.controller.signal,
        });
        return { answered: true, type: response.type };
      } catch {
        return { answered: false, reason: deadline.reason };
      } finally {
        deadline.done();
      }
    };
    const asPage = await probe("cors");
    if (asPage.reason) return clientError(asPage.reason, { cause });
    if (asPage.answered) return clientError("CONNECTION_LOST", { cause });
    const anyone = await probe("no-cors");
    if (anyone.reason) return clientError(anyone.reason, { cause });
    if (anyone.answered) return clientError("ORIGIN_NOT_ALLOWED", { cause });
    // Nothing reachable. The browser may have stopped the request itself: Chrome asks the user
    // before a page reaches the computer's own addresses. "denied" says it did; "prompt" says the
    // user has not allowed it yet, which matters only for a page not itself on this computer.
    const state = await localNetworkAccessState();
    const host = globalThis.location?.hostname ?? "";
    const pageOnLoopback = LOOPBACK_HOST.test(host) || host === "::1";
    if (state === "denied" || (state === "prompt" && !pageOnLoopback && host !== "")) {
      return clientError("LOCAL_NETWORK_ACCESS_DENIED", { cause });
    }
    return clientError("AGENT_NOT_RUNNING", { cause });
  }
}
