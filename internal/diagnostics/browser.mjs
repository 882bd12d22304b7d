// Corvellan's browser diagnostics: the page's own short list of what happened to its requests and
// scripts, the browser's part of the exported report, and the download of that report.
//
// The file is a module for its tests; the program serves it as a classic script by dropping the "export"
// of the one function below and calling it, so the same text also runs on the library site's own pages.
// That is why it imports nothing, and why its vocabularies name site areas the panel does not have.
// Nothing is stored in the browser and nothing is sent anywhere: events leave the page only through save.

export function installDiagnostics() {
  const root = globalThis;

  const VERSION = "0.3.1";
  const MAX_EVENTS = 100;
  const MAX_SITE_EVENTS = 1000;
  const MAX_DURATION_MS = 300000;
  const REPORT_FILE = "Corvellan-diagnostico.json";
  const CONNECTION_MESSAGE =
    "Falha de conexão. Use “Testar conexão” e exporte o diagnóstico se o problema continuar.";

  const OPERATIONS = new Set([
    "health", "library", "upload", "media", "login", "permissions", "access_request",
    "device", "rename", "delete", "admin", "asset", "browser_runtime", "other",
  ]);
  const KINDS = new Set([
    "success", "network", "http", "unexpected_response", "javascript", "resource",
    "media_network", "media_decode", "media_unsupported", "unknown",
  ]);
  // The library site's own vocabularies, for reports it produces.
  const SITE_OPERATIONS = new Set([
    "login", "upload", "media", "device", "names", "admin", "permissions", "access_request", "library", "other",
  ]);
  const SITE_KINDS = new Set([
    "provider_http", "provider_network", "invalid_client", "invalid_grant", "unauthorized_client",
    "invalid_request", "redirect_uri_mismatch", "configuration", "server_error",
  ]);
  const PROVIDERS = new Set(["google_token", "google_identity", "drive", "email"]);

  const events = [];

  function ref(value) {
    return typeof value === "string" && /^[0-9a-f]{24}$/.test(value) ? value : "";
  }

  function httpStatus(value) {
    return Number.isInteger(value) && value >= 100 && value <= 599 ? value : 0;
  }

  // The browser clamps a duration into range (halves round upward); anything not a number is 0.
  function duration(value) {
    if (typeof value !== "number" || !Number.isFinite(value)) return 0;
    return Math.min(MAX_DURATION_MS, Math.max(0, Math.round(value)));
  }

  function now() {
    const clock = root.performance;
    return clock && typeof clock.now === "function" ? clock.now() : Date.now();
  }

  function record(event) {
    const given = event !== null && typeof event === "object" ? event : {};
    events.push({
      at: new Date().toISOString(),
      operation: OPERATIONS.has(given.operation) ? given.operation : "other",
      kind: KINDS.has(given.kind) ? given.kind : "unknown",
      status: httpStatus(given.status),
      durationMs: duration(given.durationMs),
      requestId: ref(given.requestId),
    });
    if (events.length > MAX_EVENTS) events.splice(0, events.length - MAX_EVENTS);
  }

  function operationOf(path) {
    const text = String(path);
    const query = text.indexOf("?");
    const route = query >= 0 ? text.slice(0, query) : text;
    if (route === "/api/health") return "health";
    if (route.startsWith("/api/uploads")) return "upload";
    if (route.startsWith("/media/")) return "media";
    if (route.startsWith("/auth/")) return "login";
    if (route.startsWith("/api/device")) return "device";
    if (route === "/api/permissions") return "permissions";
    if (route === "/api/access-requests") return "access_request";
    if (route.startsWith("/api/admin")) return "admin";
    if (route.startsWith("/api/library")) return "library";
    return "other";
  }

  function header(response, name) {
    const headers = response && response.headers;
    return headers && typeof headers.get === "function" ? headers.get(name) : null;
  }

  // Successful requests are not recorded, except the health check, which is the point of asking.
  async function request(path, options = {}) {
    const started = now();
    let response;
    try {
      response = await root.fetch(path, options);
    } catch (error) {
      record({ operation: operationOf(path), kind: "network", durationMs: now() - started });
      throw new Error(CONNECTION_MESSAGE);
    }
    const ok = response.status >= 200 && response.status <= 299;
    if (!ok || path === "/api/health") {
      record({
        operation: operationOf(path),
        kind: ok ? "success" : "http",
        status: response.status,
        durationMs: now() - started,
        requestId: header(response, "X-Corvellan-Request-ID"),
      });
    }
    return response;
  }

  function platformOf(agent) {
    const text = agent.toLowerCase();
    if (text.includes("windows")) return "Windows";
    if (text.includes("android")) return "Android";
    if (text.includes("iphone") || text.includes("ipad")) return "iOS";
    if (text.includes("macintosh")) return "macOS";
    if (text.includes("linux")) return "Linux";
    return "other";
  }

  function browserOf(agent) {
    const match = /(?:Edg|Chrome|Firefox|Version)\/[0-9.]+/.exec(agent);
    return match ? match[0] : "other";
  }

  function snapshot() {
    const navigator = root.navigator;
    const agent = navigator && typeof navigator.userAgent === "string" ? navigator.userAgent : "";
    return {
      format: 1,
      client: "browser",
      version: VERSION,
      generatedAt: new Date().toISOString(),
      online: navigator && typeof navigator.onLine === "boolean" ? navigator.onLine : null,
      platform: platformOf(agent),
      browser: browserOf(agent),
      events: events.map((event) => ({ ...event })),
    };
  }

  function save(report) {
    const text = JSON.stringify(report, null, 2);
    const address = root.URL.createObjectURL(new root.Blob([text], { type: "application/json" }));
    const link = root.document.createElement("a");
    link.href = address;
    link.download = REPORT_FILE;
    link.hidden = true;
    root.document.body.appendChild(link);
    link.click();
    link.remove();
    // The download has started by then; the address is released so the report does not stay in memory.
    root.setTimeout(() => root.URL.revokeObjectURL(address), 1000);
  }

  function isoTime(value) {
    if (typeof value !== "string") return "unknown";
    const ms = Date.parse(value);
    return Number.isNaN(ms) ? "unknown" : new Date(ms).toISOString();
  }

  // A report from the library site, reduced to its known words and ranges before it joins ours.
  function server(data) {
    const given = data !== null && typeof data === "object" ? data : {};
    const version =
      typeof given.version === "string" && /^[0-9]+\.[0-9]+\.[0-9]+$/.test(given.version) ? given.version : "unknown";
    const list = Array.isArray(given.events) ? given.events.slice(0, MAX_SITE_EVENTS) : [];
    return {
      version,
      events: list.map((entry) => {
        const event = entry !== null && typeof entry === "object" ? entry : {};
        return {
          at: isoTime(event.at),
          requestId: ref(event.requestId),
          operation: SITE_OPERATIONS.has(event.operation) ? event.operation : "other",
          kind: SITE_KINDS.has(event.kind) ? event.kind : "server_error",
          status: httpStatus(event.status),
          upstreamStatus: httpStatus(event.upstreamStatus),
          provider: PROVIDERS.has(event.provider) ? event.provider : "",
          durationMs: duration(event.durationMs),
        };
      }),
    };
  }

  if (typeof root.addEventListener === "function") {
    // Capture phase: a resource that fails to load sends its error event to its element, not upward.
    root.addEventListener(
      "error",
      (event) => {
        const target = event && event.target;
        if (target && typeof target.tagName === "string" && target.tagName !== "") {
          record({ operation: "asset", kind: "resource" });
        } else {
          record({ operation: "browser_runtime", kind: "javascript" });
        }
      },
      true,
    );
    root.addEventListener("unhandledrejection", () => {
      record({ operation: "browser_runtime", kind: "javascript" });
    });
  }

  const api = Object.freeze({ record, request, snapshot, save, ref, server });
  root.CorvellanDiagnostics = api;
  return api;
}
