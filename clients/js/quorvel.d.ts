// Types of quorvel.js, the web page client of the quorvel desktop signing agent.

export declare const DEFAULT_URL: "http://127.0.0.1:65432";
/** Longer than the agent's 180 s confirmation wait. */
export declare const DEFAULT_TIMEOUT_MS: number;
/** Largest request body the agent reads: 52428800 bytes (50 MiB). */
export declare const MAX_BODY_BYTES: number;
export declare const PROBE_TIMEOUT_MS: number;
export declare const BASE64_CHUNK_BYTES: number;

/** Codes of the diagnoses made by the client itself, when no answer of the agent can be read. */
export type ClientErrorCode =
  | "AGENT_NOT_RUNNING"
  | "ORIGIN_NOT_ALLOWED"
  | "LOCAL_NETWORK_ACCESS_DENIED"
  | "TIMEOUT"
  | "ABORTED"
  | "CONNECTION_LOST"
  | "DOCUMENT_TOO_LARGE"
  | "INVALID_RESPONSE"
  /** A signature asked with a certificateId came back without that id: it was discarded. */
  | "CERTIFICATE_NOT_HONOURED"
  /** A signature asked in a format came back in another (an older agent): it was discarded. */
  | "FORMAT_NOT_HONOURED";

/** Codes the agent answers with; a newer agent may answer others, which are passed through. */
export type AgentErrorCode =
  | "SIGNATURE_DECLINED"
  | "SIGNATURE_PENDING"
  | "CERTIFICATE_NOT_CONFIGURED"
  | "CERTIFICATE_INVALID"
  | "CERTIFICATE_EXPIRED"
  /** A PDF whose certification forbids any change, a new signature included. */
  | "DOCUMENT_LOCKED"
  /** The asked certificateId is not among the user's certificates. */
  | "CERTIFICATE_NOT_FOUND"
  | "INVALID_DOCUMENT"
  | "INVALID_REQUEST"
  | "SIGN_FAILED"
  | "TOKEN_NOT_FOUND"
  | "TOKEN_PIN_INCORRECT"
  | "TOKEN_LOCKED"
  | "PKCS11_DRIVER_NOT_FOUND"
  | "PKCS11_LIBRARY_MISSING"
  | "INTERNAL_ERROR"
  | "FORBIDDEN"
  | "NOT_FOUND";

export declare const MESSAGES: Readonly<Record<ClientErrorCode | "UNKNOWN_AGENT_ERROR", string>>;

/** A failure; `message` is Portuguese text a page can show to its user as it is. */
export declare class QuorvelError extends Error {
  constructor(
    code: string,
    message: string,
    details?: { status?: number; requestId?: string; cause?: unknown },
  );
  readonly name: "QuorvelError";
  readonly code: ClientErrorCode | AgentErrorCode | (string & {});
  /** HTTP status of the agent's answer; null when there was none. */
  readonly status: number | null;
  /** The agent's request_id of a failed signature, for its log; null otherwise. */
  readonly requestId: string | null;
}

export interface Health {
  status: string;
  version: string;
  certificateConfigured: boolean;
  certificateValid: boolean;
  uptimeSeconds: number;
}

export interface Certificate {
  /** Hexadecimal bytes separated by ":", as the agent writes it. */
  serial: string;
  subjectCn: string;
  issuerCn: string;
  validFrom: Date;
  validTo: Date;
  isExpired: boolean;
  /** For example "RSA-2048" or "ECDSA-secp256r1". */
  keyAlgorithm: string;
}

/**
 * The ICP-Brasil fields of a certificate; each is null where the certificate does not carry it.
 * Digits come without punctuation.
 */
export interface IcpBrasilIdentity {
  /** "e-CNPJ" when it carries a CNPJ, else "e-CPF" when it carries a holder's CPF. */
  type: "e-CPF" | "e-CNPJ" | null;
  /** The holder's CPF (11 digits); only in an e-CPF. */
  cpf: string | null;
  /** 14 digits. */
  cnpj: string | null;
  companyName: string | null;
  /** The person responsible for the company (e-CNPJ). */
  responsibleName: string | null;
  /** The CPF of the person responsible for the company (e-CNPJ). */
  responsibleCpf: string | null;
  /** The assurance level of the certificate policy. */
  level: "A1" | "A2" | "A3" | "A4" | null;
}

/** One of the user's certificates. */
export interface CertificateEntry extends Certificate {
  /**
   * What sign() takes as certificateId: the SHA-256 of the certificate in lower-case hex. Null
   * only for the default certificate of an agent older than the list, which cannot be named
   * (sign without certificateId to use it).
   */
  id: string | null;
  /** "a1": a PKCS#12 file; "a3": a token. Null only where id is. */
  source: "a1" | "a3" | null;
  /** The agent's configured certificate, the one preselected for the user. */
  isDefault: boolean;
  /** Null for a certificate outside ICP-Brasil. */
  icpBrasil: IcpBrasilIdentity | null;
}

export interface CertificateList {
  certificates: CertificateEntry[];
  /**
   * False while the user has not allowed this page to see all the certificates: the list then
   * holds only the default (the agent asks the user meanwhile; ask again later).
   */
  complete: boolean;
}

/**
 * Which certificate findCertificate() looks for; punctuation is ignored ("123.456.789-09").
 * `{ cpf }`: the e-CPF of that holder (an e-CNPJ is not found by its responsible person's CPF
 * alone, so a page matching a logged-in person never signs as a company by surprise);
 * `{ cnpj }`: the e-CNPJ of that company; `{ cpf, cnpj }`: the e-CNPJ of that company whose
 * responsible person has that CPF.
 */
export interface CertificateQuery {
  cpf?: string;
  cnpj?: string;
}

/** The attached .p7s (the agent's default), the .p7s kept beside the document, the signed PDF. */
export type SignatureFormat = "cades" | "cades-detached" | "pades";
export declare const FORMATS: readonly SignatureFormat[];

export interface SignResult {
  /** What signedBytes holds; "cades" from an agent that does not name it. */
  format: SignatureFormat;
  /**
   * The signed bytes (the same as signedBytes): the CAdES-BES envelope (DER) of a .p7s file, or
   * for "pades" the signed PDF.
   */
  envelope: Uint8Array;
  signedBytes: Uint8Array;
  /** The signed bytes as a file: application/pkcs7-signature, or application/pdf for "pades". */
  blob: Blob;
  /** The name to save it under: "<name>.p7s", or "<name without .pdf>-assinado.pdf". */
  fileName: string;
  /** The signer's certificate (DER). */
  signerCertificate: Uint8Array;
  /** The other certificates of the signer's chain (DER), as the agent has them. */
  chain: Uint8Array[];
  signingTime: Date;
  signerName: string;
  digestAlgorithm: string;
  signatureAlgorithm: "RSA-SHA256" | "ECDSA-SHA256" | "UNKNOWN" | (string & {});
  /** The id of the certificate that signed; null from an agent older than the choice. */
  certificateId: string | null;
}

export interface CallOptions {
  /** Aborting it ends the call with the code "ABORTED". */
  signal?: AbortSignal;
  /** Overrides the client's timeout for this call. */
  timeoutMs?: number;
}

export interface SignOptions extends CallOptions {
  /**
   * The certificate to sign with (CertificateEntry.id); the user confirms with that one. An id
   * the agent does not have ends the call with "CERTIFICATE_NOT_FOUND"; an answer signed by
   * another certificate (an older agent ignores the choice) with "CERTIFICATE_NOT_HONOURED",
   * and its envelope is not handed over. Without it the user chooses, the default preselected.
   */
  certificateId?: string | null;
  /**
   * What the signature produces (the agent's default is "cades"). An answer in another format
   * (an older agent ignores the choice) ends the call with "FORMAT_NOT_HONOURED".
   */
  format?: SignatureFormat;
  /** For "pades" only: words signed in the user's name, at most 200 characters each. */
  reason?: string;
  location?: string;
  /** For "pades" only: an existing empty signature field of the PDF to sign. */
  fieldName?: string;
  /** For "pades" only: false makes a plain approval signature on a PDF without signatures. */
  certify?: boolean;
  /** For "pades" only, not with fieldName: a visible mark on a page (1-based), in points. */
  appearance?: PdfSignatureAppearance;
}

/** A rectangle in the page's default user space: origin at its CropBox's lower left. */
export interface PdfSignatureAppearance {
  page: number;
  x: number;
  y: number;
  width: number;
  height: number;
}

export type LocalNetworkAccessState = "granted" | "denied" | "prompt" | "unsupported";

export declare class QuorvelClient {
  /**
   * url: where the agent listens (DEFAULT_URL); timeoutMs: how long a call may take
   * (DEFAULT_TIMEOUT_MS); probeTimeoutMs: how long each probe of the diagnosis after a failed
   * call may take (PROBE_TIMEOUT_MS).
   */
  constructor(options?: { url?: string; timeoutMs?: number; probeTimeoutMs?: number });
  readonly url: string;
  readonly timeoutMs: number;
  readonly probeTimeoutMs: number;
  health(options?: CallOptions): Promise<Health>;
  /** The default certificate, or null when none is loaded. */
  certificate(options?: CallOptions): Promise<Certificate | null>;
  /** The user's certificates, the default first; see CertificateList.complete. */
  certificates(options?: CallOptions): Promise<CertificateList>;
  /** findCertificate() over certificates(): the certificate, or null when none matches. */
  findCertificate(query: CertificateQuery, options?: CallOptions): Promise<CertificateEntry | null>;
  /**
   * Asks for a signature; the user confirms it in the agent's window. `document` may hold up to
   * maxDocumentSize(name) bytes (a little under 37.5 MiB); `name` defaults to a File's name.
   */
  sign(document: Uint8Array | ArrayBuffer | ArrayBufferView | Blob, name?: string, options?: SignOptions): Promise<SignResult>;
  localNetworkAccess(): Promise<LocalNetworkAccessState>;
}

/** The state of the browser's permission to reach this computer's own addresses; never throws. */
export declare function localNetworkAccessState(): Promise<LocalNetworkAccessState>;
/** Size in bytes of the /sign request body for a document of that size and name. */
export declare function signBodySize(documentBytes: number, name: string, certificateId?: string, members?: SignOptions): number;
/** The largest document, in bytes, the agent accepts under this name. */
export declare function maxDocumentSize(name?: string, certificateId?: string, members?: SignOptions): number;
/** "<name>.p7s" for both CAdES forms; "<name without one trailing .pdf>-assinado.pdf" for "pades". */
export declare function signedFileName(name: string, format?: SignatureFormat): string;
/**
 * The certificate of the list for this query, or null (see CertificateQuery). Among several, a
 * valid one before an expired one, then the default, then the one valid for longer. Throws a
 * TypeError when neither cpf nor cnpj is given, or one has the wrong number of digits.
 */
export declare function findCertificate(certificates: readonly CertificateEntry[], query: CertificateQuery): CertificateEntry | null;
/** Throws a SyntaxError when the body is not a /certificates answer. */
export declare function certificatesFromAnswer(body: unknown): CertificateList;
export declare function base64Length(bytes: number): number;
export declare function encodeBase64Bytes(bytes: Uint8Array, chunkBytes?: number): Uint8Array;
export declare function encodeBase64(bytes: Uint8Array, chunkBytes?: number): string;
/** Throws a SyntaxError for text that is not padded standard base64. */
export declare function decodeBase64(text: string, chunkBytes?: number): Uint8Array;
/** The error for an agent's answer that is not a success (body: the parsed JSON, if any). */
export declare function errorFromAnswer(status: number, body: unknown): QuorvelError;
export declare function clientError(code: ClientErrorCode, details?: { status?: number; cause?: unknown }): QuorvelError;
/** Throws a SyntaxError when the body is not a signature answer. */
export declare function signResultFromAnswer(body: unknown): SignResult;
