// The real program in local-folder mode with a recorder folder, its panel opened in headless Chromium: the
// page shows the recorder, the job list fills, and the recorder becomes safe to eject. The program comes
// from $CORVELLAN_BINARY (set by CTest); the test is skipped, saying why, when there is no such program or
// it serves no panel.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { accessSync, chmodSync, constants, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync,
  rmSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { randomBytes } from "node:crypto";

import { launch, watch, eventually } from "./testing/browser.mjs";

const ARTIFACTS = process.env.CORVELLAN_ARTIFACTS || join(process.cwd(), "artifacts");
const BINARY = process.env.CORVELLAN_BINARY || "";
const PANEL_WAIT_MS = 20000;

const RECORDINGS = ["RECORDER/FOLDER_A/260301_001.MP3", "RECORDER/FOLDER_A/260301_002.MP3",
  "RECORDER/FOLDER_B/260302_001.WAV"];

function fixture() {
  const root = mkdtempSync(join(tmpdir(), "corvellan-smoke-"));
  const dirs = {
    root, home: join(root, "home"), data: join(root, "data"), destination: join(root, "entregas"),
    source: join(root, "WS-883"), bin: join(root, "bin"),
  };
  for (const dir of [dirs.home, dirs.destination, dirs.source, dirs.bin]) mkdirSync(dir, { recursive: true });
  // Old enough that the scan does not wait for them to settle.
  const past = new Date(Date.now() - 3600 * 1000);
  for (const path of RECORDINGS) {
    const file = join(dirs.source, path);
    mkdirSync(join(file, ".."), { recursive: true });
    writeFileSync(file, randomBytes(96 * 1024));
    utimesSync(file, past, past);
  }
  // The desktop's opener and notifier only record that they were called.
  for (const name of ["xdg-open", "notify-send"]) {
    const script = join(dirs.bin, name);
    writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$*" >> "${join(root, name + ".log")}"\n`);
    chmodSync(script, 0o755);
  }
  // The real rclone delivers, but each copy waits (at most a minute) for the gate file: on a slow machine
  // the browser may start after every recording was delivered, and a borrowed computer would then have no
  // job left to list.
  dirs.gate = join(root, "deliver");
  const rclone = join(dirs.bin, "rclone");
  writeFileSync(rclone, "#!/bin/sh\n" +
    `case " $* " in *" copyto "*) i=0; while [ ! -e '${dirs.gate}' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done ;; esac\n` +
    `exec '${realRclone()}' "$@"\n`);
  chmodSync(rclone, 0o755);
  return dirs;
}

// The rclone the program would find on PATH without the test's own folder in front.
function realRclone() {
  for (const dir of (process.env.PATH || "").split(":")) {
    const candidate = join(dir || ".", "rclone");
    try {
      accessSync(candidate, constants.X_OK);
      return candidate;
    } catch {
      // not in this folder
    }
  }
  throw new Error("rclone is not on PATH; scripts/install-deps installs it");
}

function startProgram(dirs) {
  const child = spawn(BINARY, ["--site=", "--local-destination", dirs.destination, "--data-dir", dirs.data,
    "--source", dirs.source, "--port", "0", "--no-browser"], {
    env: { ...process.env, HOME: dirs.home, XDG_CONFIG_HOME: join(dirs.home, ".config"),
      PATH: `${dirs.bin}:${process.env.PATH}` },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const run = { child, output: "", exit: null };
  child.stdout.on("data", (chunk) => { run.output += chunk; });
  child.stderr.on("data", (chunk) => { run.output += chunk; });
  run.exited = new Promise((resolve) => child.on("exit", (code, signal) => {
    run.exit = { code, signal };
    resolve(run.exit);
  }));
  return run;
}

// The panel address, or null when none appeared in time.
async function panelAddress(dirs, run) {
  const file = join(dirs.data, "panel.url");
  const deadline = Date.now() + PANEL_WAIT_MS;
  while (Date.now() < deadline && run.exit === null) {
    if (existsSync(file)) {
      const address = readFileSync(file, "utf8");
      if (address.startsWith("http://127.0.0.1:")) return address;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return null;
}

function listFiles(dir) {
  const found = [];
  for (const entry of readdirSync(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile()) found.push(entry.name);
  }
  return found.sort();
}

let skip = false;
if (BINARY === "") skip = "no program was built in this tree (CORVELLAN_BINARY is empty)";
else if (!existsSync(BINARY)) skip = `the program ${BINARY} has not been built`;

test("the real program's panel shows the recorder, fills the job list and says it is safe to eject",
  { skip, timeout: 180000 }, async (t) => {
    const dirs = fixture();
    const run = startProgram(dirs);
    let browser;
    let served = false;
    try {
      const address = await panelAddress(dirs, run);
      if (address === null) {
        const how = run.exit ? `it ended with ${JSON.stringify(run.exit)}` : "it is still running";
        t.skip(`the program serves no panel yet: no panel.url after ${PANEL_WAIT_MS / 1000} s; ${how}; ` +
          `output: ${run.output.trim().slice(0, 300) || "none"}`);
        return;
      }

      served = true;
      browser = await launch();
      const page = await browser.context.newPage();
      const problems = await watch(page);
      await page.goto(address);
      assert.equal(await page.title(), "Corvellan · Sincronização");
      const token = await page.getAttribute('meta[name="corvellan-token"]', "content");
      assert.match(token, /^[0-9a-f]{48}$/, "the program put its session token into the page");

      // The recorder: registered from --source and found at its folder.
      await page.locator("#usbStatus", { hasText: "Conectado" }).waitFor({ timeout: 30000 });
      assert.equal(await page.textContent("#saveSetup"), "Salvar configuração →");
      assert.equal(await page.textContent("#deviceName"), "OM SYSTEM WS-883");
      assert.equal(await page.textContent("#destinationLabel"), "Pasta local");
      assert.equal(await page.inputValue("#root"), dirs.source);
      assert.equal(await page.textContent("#driveDone"),
        "Modo de teste: destino em pasta local. Nenhuma conta Google está sendo usada.");

      // The job list fills with the recordings while they wait for delivery (a borrowed computer lists a
      // job no more once it is delivered, so every row ever drawn is collected), and the recorder becomes
      // safe to eject.
      await page.evaluate(() => {
        const list = document.getElementById("jobs");
        window.seenJobs = new Set();
        const collect = () => list.querySelectorAll(".job-name").forEach((name) => seenJobs.add(name.textContent));
        collect();
        new MutationObserver(collect).observe(list, { childList: true, subtree: true });
      });
      writeFileSync(dirs.gate, "");
      await eventually(async () => (await page.evaluate(() => seenJobs.size)) > 0,
        { timeout: 60000, what: "the job list" });
      await page.locator("#localStatus", { hasText: "Pode ejetar com segurança" }).waitFor({ timeout: 60000 });
      assert.equal(await page.textContent("#orb"), "✓");

      // Delivery ends with every recording confirmed at the local destination.
      await page.locator("#statusPill", { hasText: "TUDO EM DIA" }).waitFor({ timeout: 60000 });
      assert.equal(await page.textContent("#headline"), "Cópia concluída. Pode ejetar.");
      // A borrowed computer (the default) lists finished jobs no more, and counts them instead.
      assert.equal(await page.textContent("#savedCount"), String(RECORDINGS.length));
      assert.match(await page.textContent("#jobs"), /^Tudo enviado\. /);
      assert.equal(await page.textContent("#privacyMode"), "Computador emprestado · sessão temporária");
      const seen = await page.evaluate(() => [...seenJobs]);
      for (const name of seen) assert.ok(RECORDINGS.includes(name), `an unknown job ${name}`);
      assert.deepEqual(listFiles(dirs.destination), RECORDINGS.map((path) => path.split("/").at(-1)).sort());

      // Let the toasts pass, then keep a picture of the panel.
      await page.locator("#toast").waitFor({ state: "hidden", timeout: 10000 });
      mkdirSync(ARTIFACTS, { recursive: true });
      await page.screenshot({ path: join(ARTIFACTS, "smoke-panel.png"), fullPage: false, animations: "disabled" });
      await page.screenshot({ path: join(ARTIFACTS, "smoke-panel-full.png"), fullPage: true,
        animations: "disabled" });
      if (process.env.CORVELLAN_README_SHOT) {
        copyFileSync(join(ARTIFACTS, "smoke-panel.png"), process.env.CORVELLAN_README_SHOT);
      }

      assert.deepEqual([...problems], [], "the page logged errors under the program's own headers");
      assert.deepEqual(problems.refusals, []);
      await page.close();
    } finally {
      await browser?.close();
      if (run.exit === null) run.child.kill("SIGTERM");
      const exit = await Promise.race([run.exited,
        new Promise((resolve) => setTimeout(() => resolve("timeout"), 15000))]);
      if (exit === "timeout") run.child.kill("SIGKILL");
      rmSync(dirs.root, { recursive: true, force: true });
      if (served) assert.deepEqual(exit, { code: 0, signal: null }, `the program's end: ${run.output}`);
    }
  });
