// Tests of the browser diagnostics script, with stubs for fetch, the clocks, the document and the user agent.
// Run with: node --test internal/diagnostics/browser_test.mjs
import { test, mock, beforeEach, afterEach } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

import { installDiagnostics } from "./browser.mjs";

const REF = "0123456789abcdef01234567";
const START = Date.UTC(2024, 4, 1, 12, 0, 0, 0);
const START_ISO = "2024-05-01T12:00:00.000Z";
const CONNECTION_MESSAGE =
  "Falha de conexão. Use “Testar conexão” e exporte o diagnóstico se o problema continuar.";

let restores = [];
let highResolution = 0;

function stubGlobal(name, value) {
  const previous = Object.getOwnPropertyDescriptor(globalThis, name);
  Object.defineProperty(globalThis, name, { value, configurable: true, writable: true });
  restores.push(() => {
    if (previous) Object.defineProperty(globalThis, name, previous);
    else delete globalThis[name];
  });
}

// fetch answers with `answer(path, options)`: a Response, or a thrown error; `latency` passes on the
// high-resolution clock while it "runs".
function stubFetch(answer, latency = 0) {
  const calls = [];
  stubGlobal("fetch", async (path, options) => {
    calls.push([path, options]);
    highResolution += latency;
    return answer(path, options);
  });
  return calls;
}

function reply(status, headers = {}) {
  return new Response(status === 204 ? null : "body", { status, headers });
}

beforeEach(() => {
  mock.timers.enable({ apis: ["Date", "setTimeout"], now: START });
  highResolution = 1000;
  stubGlobal("performance", { now: () => highResolution });
  stubGlobal("CorvellanDiagnostics", undefined);
});

afterEach(() => {
  mock.timers.reset();
  for (const restore of restores.reverse()) restore();
  restores = [];
});

test("installs a global object with the six functions", () => {
  const api = installDiagnostics();
  assert.equal(globalThis.CorvellanDiagnostics, api);
  assert.deepEqual(Object.keys(api).sort(), ["record", "ref", "request", "save", "server", "snapshot"]);
  for (const fn of Object.values(api)) assert.equal(typeof fn, "function");
});

test("record cleans every member and stamps the current time", () => {
  const d = installDiagnostics();
  const cases = [
    [{ operation: "health", kind: "success", status: 200, durationMs: 5, requestId: REF }, ["health", "success", 200, 5, REF]],
    [{ operation: "site_upload", kind: "dns" }, ["other", "unknown", 0, 0, ""]],
    [{ operation: "HEALTH", kind: "Success" }, ["other", "unknown", 0, 0, ""]],
    [{ operation: "toString", kind: "constructor" }, ["other", "unknown", 0, 0, ""]],
    [{ operation: "asset", kind: "resource", status: 99 }, ["asset", "resource", 0, 0, ""]],
    [{ operation: "asset", kind: "resource", status: 600 }, ["asset", "resource", 0, 0, ""]],
    [{ operation: "asset", kind: "resource", status: 100 }, ["asset", "resource", 100, 0, ""]],
    [{ operation: "asset", kind: "resource", status: 599 }, ["asset", "resource", 599, 0, ""]],
    [{ operation: "asset", kind: "resource", status: 200.5 }, ["asset", "resource", 0, 0, ""]],
    [{ operation: "asset", kind: "resource", status: "500" }, ["asset", "resource", 0, 0, ""]],
    [{ operation: "media", kind: "media_decode", durationMs: -3.2 }, ["media", "media_decode", 0, 0, ""]],
    [{ operation: "media", kind: "media_decode", durationMs: 12.5 }, ["media", "media_decode", 0, 13, ""]],
    [{ operation: "media", kind: "media_decode", durationMs: 12.49 }, ["media", "media_decode", 0, 12, ""]],
    [{ operation: "media", kind: "media_decode", durationMs: 400000 }, ["media", "media_decode", 0, 300000, ""]],
    [{ operation: "media", kind: "media_decode", durationMs: NaN }, ["media", "media_decode", 0, 0, ""]],
    [{ operation: "media", kind: "media_decode", durationMs: Infinity }, ["media", "media_decode", 0, 0, ""]],
    [{ operation: "media", kind: "media_decode", durationMs: "7" }, ["media", "media_decode", 0, 0, ""]],
    [{ operation: "login", kind: "http", requestId: REF.toUpperCase() }, ["login", "http", 0, 0, ""]],
    [{ operation: "login", kind: "http", requestId: REF.slice(1) }, ["login", "http", 0, 0, ""]],
    [{ operation: "login", kind: "http", at: "2020-01-01T00:00:00.000Z" }, ["login", "http", 0, 0, ""]],
    [null, ["other", "unknown", 0, 0, ""]],
    [undefined, ["other", "unknown", 0, 0, ""]],
  ];
  for (const [given] of cases) d.record(given);
  const events = d.snapshot().events;
  assert.equal(events.length, cases.length);
  cases.forEach(([given, [operation, kind, status, durationMs, requestId]], i) => {
    assert.deepEqual(events[i], { at: START_ISO, operation, kind, status, durationMs, requestId }, JSON.stringify(given));
    assert.deepEqual(Object.keys(events[i]), ["at", "operation", "kind", "status", "durationMs", "requestId"]);
  });

  for (const word of ["health", "library", "upload", "media", "login", "permissions", "access_request", "device",
    "rename", "delete", "admin", "asset", "browser_runtime", "other"]) {
    d.record({ operation: word });
    assert.equal(d.snapshot().events.at(-1).operation, word);
  }
  for (const word of ["success", "network", "http", "unexpected_response", "javascript", "resource", "media_network",
    "media_decode", "media_unsupported", "unknown"]) {
    d.record({ kind: word });
    assert.equal(d.snapshot().events.at(-1).kind, word);
  }
});

test("keeps the last 100 events", () => {
  const d = installDiagnostics();
  for (let i = 1; i <= 101; i++) d.record({ operation: "other", kind: "success", durationMs: i });
  const events = d.snapshot().events;
  assert.equal(events.length, 100);
  assert.equal(events[0].durationMs, 2);
  assert.equal(events[99].durationMs, 101);
});

test("ref accepts only 24 lower-case hexadecimal characters", () => {
  const d = installDiagnostics();
  assert.equal(d.ref(REF), REF);
  for (const bad of [REF.toUpperCase(), REF.slice(1), REF + "0", REF.slice(1) + "g", REF + "\n", REF.slice(1) + "\n",
    undefined, null, 123, ["0123456789abcdef01234567"]]) {
    assert.equal(d.ref(bad), "", String(bad));
  }
});

test("request records failures and the health check, and passes answers on", async () => {
  const d = installDiagnostics();
  const calls = stubFetch((path) => {
    if (path.startsWith("/api/status")) return reply(200);
    if (path === "/api/broken") return reply(500, { "x-corvellan-request-id": REF });
    if (path.startsWith("/api/health")) return reply(path.includes("down") ? 503 : 200, { "X-Corvellan-Request-ID": REF });
    return reply(404);
  }, 12.5);

  const ok = await d.request("/api/status");
  assert.equal(ok.status, 200);
  assert.deepEqual(calls[0], ["/api/status", {}]);
  assert.equal(d.snapshot().events.length, 0);

  const options = { method: "POST", body: "{}" };
  const broken = await d.request("/api/broken", options);
  assert.equal(broken.status, 500);
  assert.equal(calls[1][1], options);
  assert.deepEqual(d.snapshot().events, [
    { at: START_ISO, operation: "other", kind: "http", status: 500, durationMs: 13, requestId: REF },
  ]);

  await d.request("/api/health");
  assert.deepEqual(d.snapshot().events.at(-1), {
    at: START_ISO, operation: "health", kind: "success", status: 200, durationMs: 13, requestId: REF,
  });
  // The health check is recorded when it succeeds only under its exact path; failing, it is a health event.
  await d.request("/api/health?fresh=1");
  assert.equal(d.snapshot().events.length, 2);
  await d.request("/api/health?down=1");
  assert.deepEqual(d.snapshot().events.at(-1), {
    at: START_ISO, operation: "health", kind: "http", status: 503, durationMs: 13, requestId: REF,
  });
});

test("request names the operation after the path", async () => {
  const d = installDiagnostics();
  stubFetch(() => reply(404));
  const cases = [
    ["/api/health", "health"],
    ["/api/uploads", "upload"],
    ["/api/uploads/abc/status?x=1", "upload"],
    ["/media/123", "media"],
    ["/media", "other"],
    ["/auth/google", "login"],
    ["/api/device/start", "device"],
    ["/api/devices", "device"],
    ["/api/permissions", "permissions"],
    ["/api/permissions/x", "other"],
    ["/api/access-requests", "access_request"],
    ["/api/access-requests?page=2", "access_request"],
    ["/api/admin/users", "admin"],
    ["/api/library?q=x", "library"],
    ["/api/status", "other"],
    ["/api/config", "other"],
    ["/diagnostics.js", "other"],
  ];
  for (const [path, operation] of cases) {
    await d.request(path);
    assert.equal(d.snapshot().events.at(-1).operation, operation, path);
  }
});

test("a failed fetch is recorded and rejects with the connection message", async () => {
  const d = installDiagnostics();
  stubFetch(() => {
    throw new TypeError("fetch failed: ECONNREFUSED 127.0.0.1");
  }, 40);
  await assert.rejects(d.request("/api/uploads/1"), (error) => {
    assert.ok(error instanceof Error);
    assert.equal(error.message, CONNECTION_MESSAGE);
    return true;
  });
  assert.deepEqual(d.snapshot().events, [
    { at: START_ISO, operation: "upload", kind: "network", status: 0, durationMs: 40, requestId: "" },
  ]);
});

test("snapshot describes the browser and copies the events", () => {
  const agents = [
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91",
      "Windows", "Chrome/120.0.0.0"],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/121.0.6167.101 Mobile Safari/537.36",
      "Android", "Chrome/121.0.6167.101"],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
      "iOS", "Version/17.2"],
    ["Mozilla/5.0 (iPad; CPU OS 16_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Safari/604.1",
      "iOS", "Version/16.0"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_2) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.2.1 Safari/605.1.15",
      "macOS", "Version/17.2.1"],
    ["Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Linux", "Firefox/121.0"],
    ["Mozilla/5.0 (X11; CrOS x86_64) Edg/", "other", "other"],
    ["curl/8.0", "other", "other"],
    ["", "other", "other"],
  ];
  for (const [userAgent, platform, browser] of agents) {
    stubGlobal("navigator", { userAgent, onLine: false });
    const snapshot = installDiagnostics().snapshot();
    assert.equal(snapshot.platform, platform, userAgent);
    assert.equal(snapshot.browser, browser, userAgent);
    assert.equal(snapshot.online, false);
  }

  stubGlobal("navigator", undefined);
  const d = installDiagnostics();
  d.record({ operation: "asset", kind: "resource" });
  mock.timers.tick(1500);
  const snapshot = d.snapshot();
  assert.deepEqual(Object.keys(snapshot),
    ["format", "client", "version", "generatedAt", "online", "platform", "browser", "events"]);
  assert.equal(snapshot.format, 1);
  assert.equal(snapshot.client, "browser");
  assert.equal(snapshot.version, "0.3.1");
  assert.equal(snapshot.generatedAt, "2024-05-01T12:00:01.500Z");
  assert.equal(snapshot.online, null);
  assert.equal(snapshot.platform, "other");
  assert.equal(snapshot.browser, "other");
  snapshot.events[0].kind = "changed";
  snapshot.events.push({});
  assert.equal(d.snapshot().events.length, 1);
  assert.equal(d.snapshot().events[0].kind, "resource");
});

test("save downloads the report as a JSON file and releases it a second later", async () => {
  const made = [];
  const revoked = [];
  const body = { children: [] };
  let clicked = 0;
  stubGlobal("URL", Object.assign(Object.create(URL), {
    createObjectURL: (blob) => {
      made.push(blob);
      return "blob:corvellan/1";
    },
    revokeObjectURL: (address) => revoked.push(address),
  }));
  stubGlobal("document", {
    body: { appendChild: (node) => body.children.push(node) },
    createElement: (tag) => ({
      tag,
      click() {
        assert.ok(body.children.includes(this), "clicked while attached");
        clicked++;
      },
      remove() {
        body.children.splice(body.children.indexOf(this), 1);
      },
    }),
  });

  const d = installDiagnostics();
  const report = { format: 1, version: "1.0.0", events: [], browser: d.snapshot() };
  d.save(report);

  assert.equal(clicked, 1);
  assert.equal(body.children.length, 0);
  assert.equal(made.length, 1);
  assert.equal(made[0].type, "application/json");
  assert.equal(await made[0].text(), JSON.stringify(report, null, 2));
  assert.deepEqual(revoked, []);
  mock.timers.tick(999);
  assert.deepEqual(revoked, []);
  mock.timers.tick(1);
  assert.deepEqual(revoked, ["blob:corvellan/1"]);
});

test("save marks the link hidden and names the download", () => {
  let link;
  stubGlobal("URL", { createObjectURL: () => "blob:x", revokeObjectURL: () => {} });
  stubGlobal("document", {
    body: { appendChild: () => {} },
    createElement: (tag) => (link = { tag, click() {}, remove() {} }),
  });
  installDiagnostics().save({});
  assert.equal(link.tag, "a");
  assert.equal(link.href, "blob:x");
  assert.equal(link.download, "Corvellan-diagnostico.json");
  assert.equal(link.hidden, true);
});

test("page-wide errors are recorded", () => {
  const listeners = [];
  stubGlobal("addEventListener", (type, handler, capture) => listeners.push({ type, handler, capture }));
  const d = installDiagnostics();
  const error = listeners.find((l) => l.type === "error");
  const rejection = listeners.find((l) => l.type === "unhandledrejection");
  assert.equal(error.capture, true);
  assert.ok(rejection);

  error.handler({ target: { tagName: "IMG" } });
  error.handler({ target: globalThis, message: "x is not defined" });
  rejection.handler({ reason: new Error("boom") });
  assert.deepEqual(d.snapshot().events.map((e) => [e.operation, e.kind]), [
    ["asset", "resource"],
    ["browser_runtime", "javascript"],
    ["browser_runtime", "javascript"],
  ]);
});

test("server keeps a site report's known words and its first 1000 events", () => {
  const d = installDiagnostics();
  const events = [];
  for (let i = 0; i < 1500; i++) events.push({ at: "2024-05-01T14:00:00+02:00", durationMs: i });
  const many = d.server({ version: "2.10.3", events });
  assert.equal(many.version, "2.10.3");
  assert.equal(many.events.length, 1000);
  assert.equal(many.events[0].durationMs, 0);
  assert.equal(many.events[999].durationMs, 999);
  assert.equal(many.events[0].at, "2024-05-01T12:00:00.000Z");

  const sanitised = d.server({
    version: "1.0",
    secret: "token",
    events: [
      {
        at: "not a date", requestId: REF, operation: "names", kind: "invalid_grant", status: 400,
        upstreamStatus: 401, provider: "google_token", durationMs: 12.5, email: "a@b.c",
      },
      { at: 5, requestId: "x", operation: "health", kind: "javascript", status: 700, upstreamStatus: "500",
        provider: "github", durationMs: -1 },
      null,
    ],
  });
  assert.equal(sanitised.version, "unknown");
  assert.deepEqual(Object.keys(sanitised), ["version", "events"]);
  assert.deepEqual(sanitised.events[0], {
    at: "unknown", requestId: REF, operation: "names", kind: "invalid_grant", status: 400,
    upstreamStatus: 401, provider: "google_token", durationMs: 13,
  });
  assert.deepEqual(Object.keys(sanitised.events[0]),
    ["at", "requestId", "operation", "kind", "status", "upstreamStatus", "provider", "durationMs"]);
  assert.deepEqual(sanitised.events[1], {
    at: "unknown", requestId: "", operation: "other", kind: "server_error", status: 0,
    upstreamStatus: 0, provider: "", durationMs: 0,
  });
  assert.equal(sanitised.events[2].kind, "server_error");

  for (const bad of [null, "text", 5, { events: "many" }]) {
    assert.deepEqual(d.server(bad), { version: "unknown", events: [] });
  }
  for (const version of ["1.0.0.1", "v1.0.0", "1.0.0\n", "1..0", 100]) {
    assert.equal(d.server({ version }).version, "unknown", String(version));
  }
});

test("the served form runs as a classic script", () => {
  const module = readFileSync(new URL("./browser.mjs", import.meta.url), "utf8");
  const script = module.replace("export function installDiagnostics()", "function installDiagnostics()") +
    "\ninstallDiagnostics();\n";
  const page = { navigator: { userAgent: "Firefox/1.0", onLine: true } };
  vm.runInNewContext(script, page);
  assert.equal(typeof page.installDiagnostics, "function");
  const api = page.CorvellanDiagnostics;
  assert.deepEqual(Object.keys(api).sort(), ["record", "ref", "request", "save", "server", "snapshot"]);
  api.record({ operation: "asset", kind: "resource" });
  assert.equal(api.snapshot().events.length, 1);
  assert.equal(api.snapshot().online, true);
});
