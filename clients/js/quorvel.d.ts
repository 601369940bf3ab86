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
  | "INVALID_RESPONSE";

/** Codes the agent answers with; a newer agent may answer others, which are passed through. */
export type AgentErrorCode =
  | "SIGNATURE_DECLINED"
  | "SIGNATURE_PENDING"
  | "CERTIFICATE_NOT_CONFIGURED"
  | "CERTIFICATE_INVALID"
  | "CERTIFICATE_EXPIRED"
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

export interface SignResult {
  /** The attached CAdES-BES envelope (DER), the content of a .p7s file. */
  envelope: Uint8Array;
  /** The signer's certificate (DER). */
  signerCertificate: Uint8Array;
  /** The other certificates of the signer's chain (DER), as the agent has them. */
  chain: Uint8Array[];
  signingTime: Date;
  signerName: string;
  digestAlgorithm: string;
  signatureAlgorithm: "RSA-SHA256" | "ECDSA-SHA256" | "UNKNOWN" | (string & {});
}

export interface CallOptions {
  /** Aborting it ends the call with the code "ABORTED". */
  signal?: AbortSignal;
  /** Overrides the client's timeout for this call. */
  timeoutMs?: number;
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
  certificate(options?: CallOptions): Promise<Certificate | null>;
  /**
   * Asks for a signature; the user confirms it in the agent's window. `document` may hold up to
   * maxDocumentSize(name) bytes (a little under 37.5 MiB); `name` defaults to a File's name.
   */
  sign(document: Uint8Array | ArrayBuffer | ArrayBufferView | Blob, name?: string, options?: CallOptions): Promise<SignResult>;
  localNetworkAccess(): Promise<LocalNetworkAccessState>;
}

/** The state of the browser's permission to reach this computer's own addresses; never throws. */
export declare function localNetworkAccessState(): Promise<LocalNetworkAccessState>;
/** Size in bytes of the /sign request body for a document of that size and name. */
export declare function signBodySize(documentBytes: number, name: string): number;
/** The largest document, in bytes, the agent accepts under this name. */
export declare function maxDocumentSize(name?: string): number;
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
