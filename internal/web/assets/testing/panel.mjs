// A stand-in for the program's panel server: it serves the real page, script, style sheet and diagnostics
// script with the panel's own security headers, host, origin and token checks, and answers /api/* from
// replies the test sets. Every API request is recorded.
import { createServer } from "node:http";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const assets = join(here, "..");

export const SECURITY_HEADERS = [
  ["X-Frame-Options", "DENY"],
  ["X-Content-Type-Options", "nosniff"],
  ["Referrer-Policy", "no-referrer"],
  ["Cache-Control", "no-store"],
  ["Content-Security-Policy",
    "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; " +
    "frame-ancestors 'none'; form-action 'self'; base-uri 'none'"],
];

export function diagnosticsScript() {
  const module = readFileSync(join(assets, "..", "..", "diagnostics", "browser.mjs"), "utf8");
  return module.replace("export function installDiagnostics()", "function installDiagnostics()") +
    "\ninstallDiagnostics();\n";
}

function file(name) {
  return readFileSync(join(assets, name), "utf8");
}

export function token(seed = "a") {
  return seed.repeat(48).slice(0, 48);
}

// A status reply with every member of the real one; `change` is merged into it, one level deep for
// activity, update and state (and into state.config).
export function status(change = {}) {
  const base = {
    activity: {
      connected: false, copying: false, safeToEject: false, file: "", found: 0, lastScan: "0001-01-01T00:00:00Z",
      uploading: false, downloading: false, podcastsSelected: 0, podcastsReady: 0, backupFiles: 0,
      backupBytes: 0, backupAt: "0001-01-01T00:00:00Z", readOnly: false,
    },
    backupBase: "",
    backupFolder: "",
    borrowed: false,
    cleanupPending: false,
    completedThisSession: 0,
    devices: null,
    driveConnected: false,
    excludedCount: 0,
    localMode: false,
    removedThisSession: 0,
    siteMode: false,
    siteURL: "",
    startup: false,
    state: { version: 1, config: { recorderId: "", recorderName: "", lastRoot: "", destination: "" }, jobs: [] },
    update: { available: false, supported: false, phase: "", percent: 0 },
    version: "1.0.0",
    volumes: null,
  };
  const reply = { ...base, ...change };
  reply.activity = { ...base.activity, ...(change.activity || {}) };
  reply.update = { ...base.update, ...(change.update || {}) };
  const state = change.state || {};
  reply.state = { ...base.state, ...state, config: { ...base.state.config, ...(state.config || {}) } };
  return reply;
}

export const RECORDER_ID = "0123456789abcdef0123456789abcdef0123456789abcdef";

let jobNumber = 0;
export function job(path, change = {}) {
  jobNumber += 1;
  const id = jobNumber.toString(16).padStart(64, "0");
  return {
    recorderId: RECORDER_ID, id, path, sha256: id, md5: id.slice(0, 32), size: 1048576,
    destination: "/srv/entregas", status: "pending", attempts: 0, nextAttempt: "0001-01-01T00:00:00Z", ...change,
  };
}

// Starts the stand-in on 127.0.0.1 and a free port. `panel.status` is the next status reply;
// `panel.routes["POST site/start"] = (body) => reply` sets a command's reply, where a reply is
// { status, json } or { status, text }, or a plain object sent as 200 JSON.
export async function startPanel() {
  const panel = {
    token: token("a"),
    status: status(),
    routes: {},
    requests: [],
    pageLoads: 0,
    pageToken: null, // when set, the page is served with this token instead of `token`
  };
  const server = createServer((request, response) => {
    const chunks = [];
    request.on("data", (chunk) => chunks.push(chunk));
    request.on("end", () => serve(panel, request, response, Buffer.concat(chunks).toString("utf8")));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const port = server.address().port;
  panel.host = `127.0.0.1:${port}`;
  panel.url = `http://${panel.host}/`;
  // `stop` plays a program that has gone away: open connections are cut and new ones refused until
  // `restart` listens on the same port again.
  panel.stop = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(() => resolve());
  });
  panel.restart = () => new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", () => {
      server.off("error", reject);
      resolve();
    });
  });
  panel.close = () => (server.listening ? panel.stop() : Promise.resolve());
  panel.calls = (route) => panel.requests.filter((entry) => entry.route === route);
  return panel;
}

function plain(response, status, message) {
  response.writeHead(status, { "Content-Type": "text/plain; charset=utf-8", "X-Content-Type-Options": "nosniff" });
  response.end(message + "\n");
}

function serve(panel, request, response, body) {
  if (request.headers.host !== panel.host) return plain(response, 403, "host inválido");
  for (const [name, value] of SECURITY_HEADERS) response.setHeader(name, value);
  const path = request.url.split("?")[0];
  const get = request.method === "GET" || request.method === "HEAD";
  const files = {
    "/app.js": ["app.js", "text/javascript; charset=utf-8"],
    "/style.css": ["style.css", "text/css; charset=utf-8"],
  };
  if (get && path === "/") {
    panel.pageLoads += 1;
    response.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    return response.end(file("index.html").replaceAll("__TOKEN__", panel.pageToken || panel.token));
  }
  if (get && files[path]) {
    response.writeHead(200, { "Content-Type": files[path][1] });
    return response.end(file(files[path][0]));
  }
  if (get && path === "/diagnostics.js") {
    response.writeHead(200, { "Content-Type": "text/javascript; charset=utf-8" });
    return response.end(diagnosticsScript());
  }
  if (!path.startsWith("/api/")) return plain(response, 404, "404 page not found");

  const origin = request.headers.origin;
  if (origin && origin !== `http://${panel.host}`) return plain(response, 403, "origem inválida");
  if (request.headers["x-corvellan-token"] !== panel.token) {
    return plain(response, 403, "sessão inválida; reabra o painel");
  }
  const route = `${request.method} ${path.slice("/api/".length)}`;
  let parsed = null;
  try {
    parsed = body === "" ? null : JSON.parse(body);
  } catch {
    parsed = body;
  }
  panel.requests.push({ route, body: parsed, headers: request.headers });
  let reply;
  if (route === "GET status" && !panel.routes[route]) reply = panel.status;
  else if (panel.routes[route]) reply = panel.routes[route](parsed);
  else if (route === "GET updates") reply = { available: false, supported: false, phase: "", percent: 0 };
  else if (route.startsWith("POST ")) reply = { ok: true };
  else return plain(response, 404, "404 page not found");
  if (reply && (reply.json !== undefined || reply.text !== undefined)) {
    if (reply.text !== undefined) return plain(response, reply.status || 200, reply.text);
    response.writeHead(reply.status || 200, { "Content-Type": "application/json" });
    return response.end(JSON.stringify(reply.json) + "\n");
  }
  response.writeHead(200, { "Content-Type": "application/json" });
  response.end(JSON.stringify(reply) + "\n");
}
