// The panel page in headless Chromium, against a stand-in server that serves the real files under the real
// security headers and answers the API from stubbed replies. The page's clock is driven by the test, so
// the 2-second status poll, the 3-second pairing poll, the 6.5-second toast and the 6-hour update check
// run on demand. Screenshots of the main states are kept in $CORVELLAN_ARTIFACTS (default: ./artifacts).
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";

import { launch, watch, until, eventually } from "./testing/browser.mjs";
import { startPanel, status, job, token, RECORDER_ID } from "./testing/panel.mjs";

const ARTIFACTS = process.env.CORVELLAN_ARTIFACTS || join(process.cwd(), "artifacts");
const START = new Date("2026-03-02T13:00:00-03:00");

let browser;
const open = [];

before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  browser = await launch();
});

after(async () => {
  await browser?.close();
});

afterEach(async () => {
  while (open.length > 0) {
    const { page, panel, problems } = open.pop();
    await page.close().catch(() => {});
    await panel.close();
    assert.deepEqual([...problems], [], "the page logged errors");
    if (!problems.refusalsExpected) assert.deepEqual(problems.refusals, [], "a request was refused");
  }
});

// Opens the page on a fresh stand-in whose first status reply is `first`, and waits for it to be drawn.
async function openPage(first, { viewport, wait = true, before } = {}) {
  const panel = await startPanel();
  panel.status = first;
  if (before) before(panel);
  const page = await browser.context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  const problems = await watch(page);
  page.on("dialog", (dialog) => dialog.accept());
  // The clock stands still: only the test moves it on.
  await page.clock.install({ time: START });
  await page.clock.pauseAt(new Date(START.getTime() + 1000));
  open.push({ page, panel, problems });
  await page.goto(panel.url);
  if (wait) await until(page, () => first === false, undefined, { what: "the first status reply" });
  return { panel, page, problems };
}

function text(page, id) {
  return page.evaluate((name) => document.getElementById(name).textContent, id);
}

function hidden(page, id) {
  return page.evaluate((name) => document.getElementById(name).hidden, id);
}

// Moves the page's clock on to the next status poll and waits until the reply has been drawn.
async function nextPoll(page, panel, reply) {
  panel.status = reply;
  const before = panel.calls("GET status").length;
  await page.clock.runFor(2000);
  await until(page, () => !refreshing, undefined, { what: "the poll to end" });
  assert.ok(panel.calls("GET status").length > before, "no status request was sent");
}

async function shot(page, name, fullPage = true) {
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), fullPage, animations: "disabled" });
}

const registered = { recorderId: RECORDER_ID, recorderName: "WS-883 da sinagoga", lastRoot: "/media/ana/WS-883",
  destination: "corvellan:Shiurim" };

test("first run: set-up texts, the token on every request, no choices and no suggestions", async () => {
  const { panel, page } = await openPage(status());
  assert.equal(await text(page, "headline"), "Vamos preparar tudo.");
  assert.equal(await text(page, "detail"), "Conecte sua conta e cadastre seu gravador uma vez.");
  assert.equal(await text(page, "destinationLabel"), "Google Drive");
  assert.equal(await hidden(page, "legacyDrive"), false);
  assert.equal(await text(page, "statusPill"), "CONFIGURAÇÃO INICIAL");
  assert.equal(await text(page, "deviceSelect"), "Conecte o gravador ao USB");
  assert.equal(await page.evaluate(() => document.getElementById("volumes").children.length), 0);
  assert.equal(await text(page, "saveSetup"), "Cadastrar e começar →");
  assert.equal(await text(page, "version"), "1.0.0");
  assert.equal(await page.inputValue("#folder"), "Shiurim");
  assert.equal(await hidden(page, "updateNotice"), true);
  assert.equal(await hidden(page, "toast"), true);
  for (const entry of panel.requests) assert.equal(entry.headers["x-corvellan-token"], panel.token);
  assert.deepEqual(panel.requests.map((entry) => entry.route).sort(), ["GET status", "GET updates"]);
  await shot(page, "first-run");
  await page.setViewportSize({ width: 360, height: 780 });
  await shot(page, "first-run-360", false);
});

test("the headline, detail and pill follow the first rule that holds", async () => {
  const pending = [job("RECORDER/FOLDER_A/240101_001.MP3")];
  const removed = [job("RECORDER/FOLDER_A/240101_002.MP3", { status: "removed" })];
  const uploaded = [job("RECORDER/FOLDER_A/240101_003.MP3", { status: "uploaded" })];
  const cases = [
    [{ activity: { error: "o gravador foi removido", copying: true, downloading: true } },
      "Precisamos conferir uma coisa.", "o gravador foi removido", "ATENÇÃO"],
    [{ activity: { downloading: true, safeToEject: true } },
      "Baixando para o gravador…", "Mantenha o USB conectado até terminar.", "NÃO RETIRE O USB"],
    [{ activity: { downloading: true, file: "PODCAST/ep1.mp3" } },
      "Baixando para o gravador…", "PODCAST/ep1.mp3", "NÃO RETIRE O USB"],
    [{ activity: { copying: true } },
      "Guardando uma cópia local…", "Verificando as gravações. Mantenha o gravador conectado.", "NÃO RETIRE O USB"],
    [{ activity: { safeToEject: true, podcastsWarning: "pasta PODCAST cheia", readOnly: true } },
      "Pode ejetar. Há podcasts pendentes.", "pasta PODCAST cheia", "DOWNLOAD PENDENTE"],
    [{ activity: { safeToEject: true, readOnly: true } }, "Modo escuta. Pode ejetar.",
      "Sua seleção foi conferida. Esta autorização não importa nem envia gravações do aparelho.", "MODO ESCUTA"],
    [{ activity: { connected: true, safeToEject: true, found: 0 } }, "Nenhuma gravação encontrada.",
      "Somente a pasta RECORDER do gravador é verificada.", "SEM ÁUDIOS"],
    [{ activity: { connected: true, safeToEject: true, found: 0, podcastsSelected: 2 } },
      "Cópia concluída. Pode ejetar.", "Todas as gravações encontradas têm envio confirmado.", "TUDO EM DIA"],
    [{ activity: { safeToEject: true }, jobs: pending }, "Cópia concluída. Pode ejetar.",
      "1 gravação(ões) na fila. O envio continua sem o gravador.", "CÓPIA LOCAL SEGURA"],
    [{ activity: { safeToEject: true }, jobs: removed }, "Cópia concluída. Pode ejetar.",
      "Fila concluída. Áudios removidos pelo administrador foram omitidos; os originais foram preservados.",
      "TUDO EM DIA"],
    [{ activity: { uploading: true }, jobs: pending }, "Enviando suas gravações…",
      "As cópias locais ficam guardadas até o destino confirmar o recebimento.", "ENVIANDO"],
    [{ jobs: pending }, "Seus arquivos estão na fila.",
      "As cópias locais ficam guardadas até o destino confirmar o recebimento.", "AGUARDANDO ENVIO"],
    [{ jobs: uploaded }, "Pronto para o próximo shiur.",
      "Conecte o gravador cadastrado. A cópia começa automaticamente.", "AGUARDANDO GRAVADOR"],
    [{ activity: { safeToEject: true }, state: { config: { recorderId: "" } } }, "Vamos preparar tudo.",
      "Conecte sua conta e cadastre seu gravador uma vez.", "CONFIGURAÇÃO INICIAL"],
  ];
  const { panel, page } = await openPage(status({ state: { config: registered } }));
  for (const [change, headline, detail, pill] of cases) {
    const state = { config: { ...registered, ...(change.state?.config || {}) }, jobs: change.jobs || [] };
    await nextPoll(page, panel, status({ activity: change.activity, state }));
    const drawn = [await text(page, "headline"), await text(page, "detail"), await text(page, "statusPill")];
    assert.deepEqual(drawn, [headline, detail, pill], JSON.stringify(change));
    const error = await page.evaluate(() => document.getElementById("detail").classList.contains("error"));
    assert.equal(error, !!change.activity?.error);
  }
});

test("copying, then safe to eject: the journey, the counters, the job list and one toast", async () => {
  const jobs = [
    job("RECORDER/FOLDER_A/240301_001.MP3", { size: 5242880 }),
    job("RECORDER/FOLDER_A/240301_002.MP3", { size: 1536, error: "o destino recusou o envio; nova tentativa em 4 s" }),
    job("RECORDER/FOLDER_A/240228_004.MP3", { status: "uploaded", remotePath: "Shiurim/FOLDER_A/240228_004.MP3" }),
    job("RECORDER/FOLDER_A/240228_005.MP3", { status: "removed" }),
    job("RECORDER/FOLDER_B/240227_001.MP3", { status: "uploaded", remotePath: "Shiurim/FOLDER_B/240227_001.MP3" }),
  ];
  const copying = status({
    activity: { connected: true, copying: true, file: "RECORDER/FOLDER_A/240301_002.MP3", found: 5 },
    driveConnected: true, localMode: true, state: { config: registered, jobs: jobs.slice(2) },
  });
  const { panel, page } = await openPage(copying);
  assert.equal(await text(page, "orb"), "↧");
  assert.equal(await text(page, "localStatus"), "Copiando e verificando");
  assert.equal(await text(page, "usbStatus"), "Conectado");
  assert.equal(await text(page, "deviceName"), "WS-883 da sinagoga");
  assert.equal(await text(page, "saveSetup"), "Salvar configuração →");
  assert.equal(await text(page, "driveDone"),
    "Modo de teste: destino em pasta local. Nenhuma conta Google está sendo usada.");
  assert.equal(await hidden(page, "driveSetup"), true);
  assert.equal(await hidden(page, "driveCheck"), false);
  assert.equal(await text(page, "destinationLabel"), "Pasta local");
  await shot(page, "copying");

  await nextPoll(page, panel, status({
    activity: { connected: true, safeToEject: true, found: 5 }, driveConnected: true, localMode: true,
    state: { config: registered, jobs },
  }));
  assert.equal(await text(page, "orb"), "✓");
  assert.equal(await text(page, "localStatus"), "Pode ejetar com segurança");
  assert.equal(await text(page, "cloudStatus"), "Aguardando envio");
  assert.equal(await text(page, "savedCount"), "2");
  assert.equal(await text(page, "pendingCount"), "2");
  assert.equal(await text(page, "pendingSize"), "5.0 MB");
  const active = await page.evaluate(() =>
    ["stepUSB", "stepLocal", "stepCloud"].map((id) => document.getElementById(id).classList.contains("active")));
  assert.deepEqual(active, [true, true, true]);
  const rows = await page.$$eval("#jobs > li", (items) => items.map((item) => item.textContent));
  assert.deepEqual(rows, [
    "RECORDER/FOLDER_A/240301_001.MP35.0 MB · Na fila",
    "RECORDER/FOLDER_A/240301_002.MP3o destino recusou o envio; nova tentativa em 4 s1.5 KB · Na fila",
    "Shiurim/FOLDER_B/240227_001.MP3✓ Confirmado",
    "RECORDER/FOLDER_A/240228_005.MP3Omitido pelo administrador",
    "Shiurim/FOLDER_A/240228_004.MP3✓ Confirmado",
  ]);
  assert.equal(await text(page, "toast"), "Cópia local verificada. Pode ejetar o gravador.");
  await shot(page, "safe-to-eject");
  await page.setViewportSize({ width: 360, height: 780 });
  await shot(page, "safe-to-eject-360", false);
});

test("an error of the last pass, with a warning on the name conflicts and on the old queue", async () => {
  const { page } = await openPage(status({
    activity: { connected: true, error: "RECORDER/FOLDER_A/240301_001.MP3: arquivo ilegível no gravador",
      namesWarning: "3 nomes diferem entre o site e o gravador" },
    excludedCount: 2, driveConnected: true, siteMode: true, siteURL: "https://biblioteca.exemplo.org",
    state: { config: { ...registered, destination: "site:https://biblioteca.exemplo.org/Aulas%20antigas" } },
  }));
  assert.equal(await text(page, "headline"), "Precisamos conferir uma coisa.");
  assert.equal(await hidden(page, "namesWarning"), false);
  assert.equal(await text(page, "namesWarningText"), "3 nomes diferem entre o site e o gravador");
  assert.equal(await hidden(page, "scopeWarning"), false);
  assert.equal(await text(page, "scopeWarning"), "2 arquivo(s) da fila antiga fora de RECORDER foram isolados e " +
    "não serão enviados. As cópias locais foram preservadas.");
  assert.equal(await text(page, "destinationLabel"), "Biblioteca online");
  assert.equal(await hidden(page, "legacyDrive"), true);
  assert.equal(await text(page, "driveDone"),
    "Conectado à biblioteca. Sua conta usa apenas as permissões autorizadas no site.");
  assert.equal(await page.inputValue("#folder"), "Aulas antigas");
  assert.equal(await page.inputValue("#siteURL"), "https://biblioteca.exemplo.org");
  await shot(page, "error");
});

test("fields are filled from the first reply only", async () => {
  const { panel, page } = await openPage(status({ siteURL: "https://a.exemplo.org", state: { config: registered } }));
  assert.equal(await page.inputValue("#root"), "/media/ana/WS-883");
  assert.equal(await page.inputValue("#folder"), "Shiurim");
  await page.fill("#folder", "Aulas/2024");
  await page.fill("#siteURL", "https://b.exemplo.org");
  await nextPoll(page, panel, status({ siteURL: "https://c.exemplo.org",
    state: { config: { ...registered, destination: "corvellan:Outra", lastRoot: "/media/ana/OUTRO" } } }));
  assert.equal(await page.inputValue("#folder"), "Aulas/2024");
  assert.equal(await page.inputValue("#siteURL"), "https://b.exemplo.org");
  assert.equal(await page.inputValue("#root"), "/media/ana/WS-883");
});

test("device choices: one suggestion is chosen, two are not, an unchanged list keeps the user's choice", async () => {
  const devices = [
    { root: "/media/ana/MUSICA", label: "MUSICA", suggested: false },
    { root: "/media/ana/WS-883", label: "WS-883", suggested: true },
  ];
  const { panel, page } = await openPage(status({ devices, volumes: ["/media/ana/MUSICA", "/media/ana/WS-883"] }));
  const options = await page.$$eval("#deviceSelect option", (items) => items.map((o) => [o.value, o.textContent]));
  assert.deepEqual(options, [["", "Selecione o gravador"], ["/media/ana/MUSICA", "MUSICA (/media/ana/MUSICA)"],
    ["/media/ana/WS-883", "WS-883 (/media/ana/WS-883)"]]);
  assert.equal(await page.inputValue("#root"), "/media/ana/WS-883");
  assert.equal(await page.inputValue("#deviceSelect"), "/media/ana/WS-883");
  const suggestions = await page.$$eval("#volumes option", (items) => items.map((o) => o.value));
  assert.deepEqual(suggestions, ["/media/ana/MUSICA", "/media/ana/WS-883"]);

  await page.selectOption("#deviceSelect", "/media/ana/MUSICA");
  assert.equal(await page.inputValue("#root"), "/media/ana/MUSICA");
  await page.selectOption("#deviceSelect", "");
  assert.equal(await page.inputValue("#root"), "/media/ana/MUSICA", "the empty option changes nothing");
  await page.selectOption("#deviceSelect", "/media/ana/MUSICA");
  await nextPoll(page, panel, status({ devices, volumes: ["/media/ana/MUSICA", "/media/ana/WS-883"] }));
  assert.equal(await page.inputValue("#deviceSelect"), "/media/ana/MUSICA");

  // A changed list with two suggested devices picks neither; the root typed by hand stays.
  await page.click("details.manual summary");
  await page.fill("#root", "");
  await nextPoll(page, panel, status({ devices: [...devices, { root: "/media/ana/WS883B", label: "B", suggested: true }] }));
  assert.equal(await page.inputValue("#root"), "");
  assert.equal(await page.inputValue("#deviceSelect"), "");

  await nextPoll(page, panel, status({ devices: null, volumes: null }));
  assert.equal(await text(page, "deviceSelect"), "Conecte o gravador ao USB");
  assert.equal(await page.evaluate(() => document.getElementById("volumes").children.length), 0);
});

test("personal backup, podcasts and the borrowed computer", async () => {
  const { panel, page } = await openPage(status({ backupBase: "/home/ana/Music/Corvellan",
    state: { config: registered } }));
  assert.equal(await hidden(page, "personalBackup"), false);
  assert.equal(await text(page, "backupStatus"), "Ativado. Conecte o gravador para completar a cópia.");
  assert.equal(await text(page, "backupPath"), "/home/ana/Music/Corvellan");
  assert.equal(await hidden(page, "backupEnable"), true);
  assert.equal(await hidden(page, "backupOpen"), false);
  assert.equal(await text(page, "podcastsStatus"), "Escolha shiurim em Para meu gravador no site.");

  await nextPoll(page, panel, status({
    backupBase: "/home/ana/Music/Corvellan", backupFolder: "/home/ana/Music/Corvellan/WS-883",
    activity: { backupFiles: 12, backupBytes: 1536, backupAt: "2026-03-01T18:30:00Z", podcastsSelected: 4,
      podcastsReady: 3 },
    state: { config: registered },
  }));
  assert.equal(await text(page, "backupStatus"), "12 arquivo(s) · 1.5 KB · última cópia em 01/03/2026, 15:30:00");
  assert.equal(await text(page, "backupPath"), "/home/ana/Music/Corvellan/WS-883");
  assert.equal(await text(page, "podcastsStatus"), "3/4 shiurim conferidos em podcasts.");

  await nextPoll(page, panel, status({ backupBase: "/b", activity: { copying: true, downloading: true,
    podcastsSelected: 4, podcastsFolder: "PODCAST" }, state: { config: registered } }));
  assert.equal(await text(page, "backupStatus"), "Conferindo e copiando o gravador…");
  assert.equal(await text(page, "podcastsStatus"), "Baixando para o USB…");

  await nextPoll(page, panel, status({ borrowed: true, completedThisSession: 3, removedThisSession: 1,
    cleanupPending: true, activity: { podcastsWarning: "sem pasta PODCAST no gravador" },
    state: { config: registered } }));
  assert.equal(await hidden(page, "personalBackup"), true);
  assert.equal(await text(page, "privacyMode"), "Computador emprestado · sessão temporária");
  assert.equal(await text(page, "savedCount"), "3");
  assert.equal(await text(page, "jobs"), "Tudo enviado. Finalizando a limpeza dos temporários…");
  assert.equal(await text(page, "podcastsStatus"), "sem pasta PODCAST no gravador");
  await nextPoll(page, panel, status({ borrowed: true, removedThisSession: 1, state: { config: registered } }));
  assert.equal(await text(page, "jobs"), "Tudo enviado. Áudios temporários e histórico local removidos.");
  await nextPoll(page, panel, status({ borrowed: true, state: { config: registered } }));
  assert.equal(await text(page, "jobs"),
    "As gravações aparecem aqui quando você conectar o gravador cadastrado.");
});

test("the job list shows the pending jobs first and at most 50 rows", async () => {
  const jobs = [];
  for (let i = 0; i < 40; i += 1) jobs.push(job(`RECORDER/F/done_${i}.MP3`, { status: "uploaded" }));
  for (let i = 0; i < 30; i += 1) jobs.push(job(`RECORDER/F/new_${i}.MP3`, { size: 2048 }));
  const { page } = await openPage(status({ state: { config: registered, jobs } }));
  const names = await page.$$eval("#jobs .job-name", (items) => items.map((item) => item.textContent));
  assert.equal(names.length, 50);
  assert.equal(names[0], "RECORDER/F/new_0.MP3");
  assert.equal(names[29], "RECORDER/F/new_29.MP3");
  assert.equal(names[30], "RECORDER/F/done_39.MP3");
  assert.equal(await text(page, "pendingSize"), "60.0 KB");
  assert.equal(await page.evaluate(() => document.getElementById("jobs").classList.contains("empty")), false);
});

test("queue toasts come on changes only, and a toast hides after 6.5 seconds", async () => {
  const pending = [job("RECORDER/F/a.MP3")];
  const { panel, page } = await openPage(status({ activity: { safeToEject: true }, state: { config: registered } }));
  assert.equal(await hidden(page, "toast"), true, "no toast on the first reply");
  await nextPoll(page, panel, status({ activity: { safeToEject: true }, state: { config: registered, jobs: pending } }));
  assert.equal(await hidden(page, "toast"), true);
  await nextPoll(page, panel, status({ activity: { safeToEject: true },
    state: { config: registered, jobs: [{ ...pending[0], status: "uploaded" }] } }));
  assert.equal(await text(page, "toast"), "Tudo enviado e verificado no destino.");
  assert.equal(await hidden(page, "toast"), false);
  await page.clock.runFor(6400);
  assert.equal(await hidden(page, "toast"), false);
  await page.clock.runFor(200);
  assert.equal(await hidden(page, "toast"), true);
  await nextPoll(page, panel, panel.status);
  assert.equal(await hidden(page, "toast"), true, "the same queue announces nothing again");
});

test("a failed poll shows the disconnected texts, and the next reply redraws", async () => {
  const { panel, page, problems } = await openPage(status({ state: { config: registered } }));
  problems.refusalsExpected = true;
  panel.routes["GET status"] = () => ({ status: 500, json: { error: "falhou" } });
  await page.clock.runFor(2000);
  await until(page, () => document.getElementById("statusPill").textContent === "APLICATIVO DESCONECTADO");
  assert.equal(await text(page, "headline"), "Reabra o Corvellan.");
  assert.equal(await text(page, "detail"),
    "O painel não está conseguindo falar com o aplicativo neste computador.");
  assert.equal(await hidden(page, "toast"), true, "the poll shows no toast");
  await shot(page, "disconnected");
  delete panel.routes["GET status"];
  await nextPoll(page, panel, status({ state: { config: registered } }));
  assert.equal(await text(page, "headline"), "Pronto para o próximo shiur.");
});

// Records every change inside the overview card, which screen readers announce whenever its text is
// replaced; `cardChanges` reads what was recorded since.
async function watchCard(page) {
  await page.evaluate(() => {
    window.cardObserver?.disconnect();
    window.cardRecords = [];
    window.cardObserver = new MutationObserver((records) => {
      for (const record of records) {
        const target = record.target.nodeType === Node.ELEMENT_NODE ? record.target : record.target.parentElement;
        cardRecords.push(`${record.type} #${target.id || target.className} ${record.attributeName || ""}`.trim());
      }
    });
    cardObserver.observe(document.querySelector("section.overview"),
      { subtree: true, childList: true, characterData: true, attributes: true });
  });
}

function cardChanges(page) {
  return page.evaluate(() => [...cardRecords, ...cardObserver.takeRecords().map((record) => record.type)]);
}

test("a reply that changes nothing leaves the announced overview card untouched", async () => {
  const pending = [job("RECORDER/F/a.MP3"), job("RECORDER/F/b.MP3", { error: "o destino recusou o envio" })];
  const replies = {
    "first run": status(),
    "delivering": status({ activity: { connected: true, uploading: true, found: 2 }, driveConnected: true,
      update: { supported: true, available: true, version: "1.1.0" }, state: { config: registered, jobs: pending } }),
    "copying": status({ activity: { connected: true, copying: true, file: "RECORDER/F/c.MP3" },
      state: { config: registered, jobs: pending } }),
    "an error": status({ activity: { connected: true, error: "arquivo ilegível", namesWarning: "nomes" },
      excludedCount: 2, state: { config: registered } }),
    "safe to eject": status({ activity: { connected: true, safeToEject: true, found: 2 }, driveConnected: true,
      siteMode: true, siteURL: "https://biblioteca.exemplo.org", state: { config: registered, jobs: pending } }),
  };
  const { panel, page } = await openPage(status());
  for (const [name, reply] of Object.entries(replies)) {
    await nextPoll(page, panel, reply);
    await watchCard(page);
    await nextPoll(page, panel, reply);
    assert.deepEqual(await cardChanges(page), [], name);
  }
});

test("a program stopped during a delivery shows no work and no commands until it answers again", async () => {
  const jobs = [job("RECORDER/F/a.MP3"), job("RECORDER/F/b.MP3")];
  const available = { available: true, supported: true, phase: "", percent: 0, version: "1.1.0" };
  const delivering = status({ activity: { connected: true, uploading: true, found: 2 }, driveConnected: true,
    backupBase: "/home/ana/Music/Corvellan", update: available, state: { config: registered, jobs } });
  const { panel, page, problems } = await openPage(delivering, { before: (stub) => {
    stub.routes["GET updates"] = () => available;
  } });
  await eventually(() => panel.calls("GET updates").length > 0, { what: "the update check" });
  await until(page, () => !document.getElementById("updateCheck").disabled);
  problems.refusalsExpected = true;
  const busy = () => page.evaluate(() => [...document.querySelectorAll("section.overview .busy")].map((e) => e.id));
  // Everything that sends a command; the name-conflict buttons and the backup folder are included while
  // hidden, so that they are not left usable when they show up again.
  const commands = ["#retry", "#stop", "#audit", "#backupEnable", "#backupOpen", "#namesFromSite",
    "#namesFromRecorder", "#saveSetup", "#siteForm button[type=submit]", "#oauthFile", "#startup", "#quit",
    "#updateCheck", "#updateInstall", "#diagnosticCheck", "#diagnosticExport"];
  const disabled = () => page.evaluate((selectors) => Object.fromEntries(selectors.map((selector) =>
    [selector, document.querySelector(selector).disabled])), commands);
  const all = (value) => Object.fromEntries(commands.map((selector) => [selector, value]));
  assert.equal(await text(page, "orb"), "↥");
  assert.deepEqual(await busy(), ["orb", "statusPill"]);
  assert.deepEqual(await disabled(), all(false));

  await page.click("#stop");
  await until(page, () => document.getElementById("toast").textContent.startsWith("Aplicativo encerrado"));
  await panel.stop();
  await page.clock.runFor(2000);
  await until(page, () => document.getElementById("statusPill").textContent === "APLICATIVO DESCONECTADO",
    undefined, { what: "the disconnected texts" });
  assert.deepEqual(await busy(), []);
  assert.equal(await text(page, "orb"), "♪");
  assert.equal(await text(page, "cloudStatus"), "Aguardando envio");
  assert.deepEqual(await disabled(), all(true));
  await shot(page, "stopped");

  // Another failed poll announces nothing new.
  await watchCard(page);
  await page.clock.runFor(2000);
  await until(page, () => !refreshing);
  assert.deepEqual(await cardChanges(page), []);

  // Back again, downloading an update: the install button stays disabled for that reason alone.
  await panel.restart();
  const downloading = { ...available, phase: "downloading", percent: 10 };
  await nextPoll(page, panel, { ...delivering, update: downloading });
  assert.equal(await text(page, "statusPill"), "ENVIANDO");
  assert.equal(await text(page, "orb"), "↥");
  assert.deepEqual(await busy(), ["orb", "statusPill"]);
  assert.deepEqual(await disabled(), { ...all(false), "#updateInstall": true });
});

test("a program stopped while copying or downloading no longer says so", async () => {
  const cases = [
    ["copying", { connected: true, copying: true, file: "RECORDER/F/a.MP3" },
      { orb: ["↧", "♪"], localStatus: ["Copiando e verificando", "Antes de tirar o USB"],
        backupStatus: ["Conferindo e copiando o gravador…", "Ativado. Conecte o gravador para completar a cópia."] }],
    ["downloading", { connected: true, downloading: true, podcastsSelected: 4, podcastsReady: 1 },
      { podcastsStatus: ["Baixando para o USB…", "1/4 shiurim conferidos em podcasts."] }],
  ];
  const { panel, page, problems } = await openPage(status({ state: { config: registered } }));
  problems.refusalsExpected = true;
  const drawn = (ids) => page.evaluate((names) => names.map((name) => document.getElementById(name).textContent), ids);
  for (const [name, activity, texts] of cases) {
    const ids = Object.keys(texts);
    await nextPoll(page, panel, status({ activity, backupBase: "/home/ana/Music/Corvellan",
      state: { config: registered } }));
    assert.deepEqual(await drawn(ids), ids.map((id) => texts[id][0]), name);
    await panel.stop();
    await page.clock.runFor(2000);
    await until(page, () => document.getElementById("statusPill").textContent === "APLICATIVO DESCONECTADO",
      undefined, { what: "the disconnected texts" });
    assert.deepEqual(await drawn(ids), ids.map((id) => texts[id][1]), name);
    await panel.restart();
  }
});

test("commands send their route and body, refresh and toast", async () => {
  const { panel, page } = await openPage(status({ backupBase: "", state: { config: registered },
    activity: { namesWarning: "nomes diferentes" } }));
  panel.routes["POST diagnostics/check"] = () => ({ message: "Conexão com o site confirmada.", reachable: true });
  const cases = [
    ["#retry", "POST retry", {}, "Nova verificação solicitada."],
    ["#audit", "POST audit", {},
      "Conferência completa solicitada. Somente os áudios de RECORDER serão lidos; isso pode demorar."],
    ["#backupEnable", "POST backup/enable", {}, "Backup completo ativado neste PC."],
    ["#namesFromSite", "POST names/resolve", { choice: "site" }, null],
    ["#namesFromRecorder", "POST names/resolve", { choice: "recorder" }, null],
    ["#diagnosticCheck", "POST diagnostics/check", {}, "Conexão com o site confirmada."],
    ["label.switch", "POST startup", { enabled: true }, "O Corvellan será iniciado no próximo login."],
    ["#quit", "POST quit", {}, "Sessão encerrada."],
  ];
  for (const [selector, route, body, message] of cases) {
    const sent = panel.calls(route).length;
    const polls = panel.calls("GET status").length;
    await page.click(selector);
    await until(page, () => !refreshing && !document.getElementById("diagnosticCheck").disabled);
    await eventually(() => panel.calls("GET status").length > polls, { what: `refresh after ${route}` });
    assert.deepEqual(panel.calls(route).at(-1)?.body, body, route);
    assert.equal(panel.calls(route).length, sent + 1);
    if (message) assert.equal(await text(page, "toast"), message, route);
  }

  // Stop does not refresh.
  const polls = panel.calls("GET status").length;
  await page.click("#stop");
  await until(page, () => document.getElementById("toast").textContent.startsWith("Aplicativo encerrado"));
  assert.equal(panel.calls("GET status").length, polls);

  // The recorder form.
  await page.click("details.manual summary");
  await page.fill("#root", "/media/ana/WS-883");
  await page.fill("#folder", "Aulas");
  await page.click("#saveSetup");
  await until(page, () => document.getElementById("toast").textContent.startsWith("Gravador cadastrado"));
  assert.deepEqual(panel.calls("POST setup")[0].body, { root: "/media/ana/WS-883", folder: "Aulas",
    name: "OM SYSTEM WS-883" });

  // The diagnostics export adds the browser's part and saves the report as a download.
  panel.routes["GET diagnostics/report"] = () => ({ format: 1, events: [] });
  const download = page.waitForEvent("download");
  await page.click("#diagnosticExport");
  assert.equal((await download).suggestedFilename(), "Corvellan-diagnostico.json");
  await until(page, () => document.getElementById("toast").textContent.startsWith("Diagnóstico exportado"));
});

test("refusals: a JSON error, a plain-text refusal and a quit refused with 409", async () => {
  const { panel, page, problems } = await openPage(status({ state: { config: registered } }));
  problems.refusalsExpected = true;
  panel.routes["POST retry"] = () => ({ status: 400, json: { error: "o armazenamento está indisponível" } });
  await page.click("#retry");
  await until(page, () => document.getElementById("toast").textContent === "o armazenamento está indisponível");
  panel.routes["POST audit"] = () => ({ status: 403, text: "sessão inválida; reabra o painel" });
  await page.click("#audit");
  await until(page, () => document.getElementById("toast").textContent === "Reabra o painel para renovar a sessão.");
  panel.routes["POST quit"] = () => ({ status: 409, json: { error: "Ainda há cópias ou envios pendentes." } });
  await page.click("#quit");
  await until(page, () => document.getElementById("toast").textContent === "Ainda há cópias ou envios pendentes.");
  panel.routes["POST backup/open"] = () => ({ status: 400, json: {} });
  await nextPoll(page, panel, status({ backupBase: "/b", state: { config: registered } }));
  await page.click("#backupOpen");
  await until(page, () => document.getElementById("toast").textContent === "Não foi possível concluir.");
});

test("the Google client file: too large, not JSON, then read and sent", async () => {
  const { panel, page } = await openPage(status());
  await page.click("#legacyDrive summary");
  await page.setInputFiles("#oauthFile", { name: "grande.json", mimeType: "application/json",
    buffer: Buffer.alloc(70000, " ") });
  await until(page, () => document.getElementById("toast").textContent ===
    "Esse arquivo é grande demais para ser um cliente OAuth.");
  await page.setInputFiles("#oauthFile", { name: "x.json", mimeType: "application/json", buffer: Buffer.from("{nope") });
  await until(page, () => document.getElementById("toast").textContent ===
    "Selecione o arquivo JSON baixado do Google Cloud.");
  assert.equal(panel.calls("POST connect").length, 0);

  const client = { installed: { client_id: "123-abc.apps.example", client_secret: "s", redirect_uris: ["http://localhost"] } };
  panel.routes["POST connect"] = () => ({ url: "https://accounts.exemplo.org/o/oauth2/v2/auth?state=1" });
  await page.setInputFiles("#oauthFile", { name: "client.json", mimeType: "application/json",
    buffer: Buffer.from(JSON.stringify(client)) });
  await until(page, () => !document.getElementById("googleLink").hidden);
  assert.deepEqual(panel.calls("POST connect")[0].body, client);
  assert.equal(await page.getAttribute("#googleLink", "href"), "https://accounts.exemplo.org/o/oauth2/v2/auth?state=1");
  assert.equal(await text(page, "fileName"), "Arquivo lido. Continue no Google para autorizar.");
  assert.equal(await page.inputValue("#oauthFile"), "");
});

test("pairing: the link, a poll every 3 seconds that never overlaps, approval, and a failed poll", async () => {
  const { panel, page, problems } = await openPage(status());
  problems.refusalsExpected = true;
  panel.routes["POST site/start"] = () => ({ url: "https://biblioteca.exemplo.org/dispositivo?codigo=ABCD" });
  let approved = false;
  panel.routes["POST site/poll"] = () => ({ connected: approved });
  await page.fill("#siteURL", "https://biblioteca.exemplo.org");
  await page.click("#siteForm button[type=submit]");
  await until(page, () => !document.getElementById("siteLink").hidden);
  assert.deepEqual(panel.calls("POST site/start")[0].body, { url: "https://biblioteca.exemplo.org" });
  assert.equal(await page.getAttribute("#siteLink", "href"), "https://biblioteca.exemplo.org/dispositivo?codigo=ABCD");
  assert.match(await text(page, "sitePairStatus"), /^Abra o link e confirme o computador no site\./);
  await page.clock.runFor(2999);
  assert.equal(panel.calls("POST site/poll").length, 0);
  await page.clock.runFor(1);
  await until(page, () => !pairingPolling);
  assert.equal(panel.calls("POST site/poll").length, 1);
  approved = true;
  const polls = panel.calls("GET status").length;
  await page.clock.runFor(3000);
  await until(page, () => document.getElementById("sitePairStatus").textContent ===
    "Autorizado. Cadastre o gravador para começar.");
  assert.equal(await hidden(page, "siteLink"), true);
  await eventually(() => panel.calls("GET status").length > polls);
  const after = panel.calls("POST site/poll").length;
  await page.clock.runFor(9000);
  assert.equal(panel.calls("POST site/poll").length, after, "polling stopped");

  // A failed poll stops the polling and says why.
  approved = false;
  await page.click("#siteForm button[type=submit]");
  await until(page, () => !document.getElementById("siteLink").hidden);
  panel.routes["POST site/poll"] = () => ({ status: 400, json: { error: "o pedido expirou; conecte de novo" } });
  await page.clock.runFor(3000);
  await until(page, () => document.getElementById("toast").textContent === "o pedido expirou; conecte de novo");
  const failed = panel.calls("POST site/poll").length;
  await page.clock.runFor(9000);
  assert.equal(panel.calls("POST site/poll").length, failed);
});

test("updates: checked at load and every 6 hours, drawn from the reply, installed", async () => {
  const { panel, page, problems } = await openPage(status());
  problems.refusalsExpected = true;
  assert.equal(panel.calls("GET updates").length, 1);
  await page.clock.fastForward(6 * 60 * 60 * 1000);
  await eventually(() => panel.calls("GET updates").length >= 2);
  assert.equal(panel.calls("GET updates").length, 2);

  const available = { available: true, supported: true, phase: "", percent: 0, version: "1.1.0" };
  panel.routes["GET updates"] = () => available;
  panel.status = status({ update: available });
  await page.click("#updateCheck");
  await until(page, () => document.getElementById("toast").textContent === "Há uma atualização disponível.");
  assert.equal(await hidden(page, "updateNotice"), false);
  assert.equal(await text(page, "updateText"), "Corvellan 1.1.0 disponível");
  assert.equal(await text(page, "updateDetail"), "A configuração e as cópias locais serão preservadas.");
  assert.equal(await page.isDisabled("#updateInstall"), false);

  const downloading = { available: true, supported: true, phase: "downloading", percent: 42, version: "1.1.0" };
  panel.routes["POST updates/install"] = () => ({ status: 202, json: downloading });
  panel.status = status({ update: downloading });
  await page.click("#updateInstall");
  await until(page, () => document.getElementById("updateInstall").textContent === "Baixando: 42%");
  assert.equal(await page.isDisabled("#updateInstall"), true);
  assert.equal(await text(page, "updateText"), "Atualizando Corvellan");

  // The site's release notice: no built-in installation, a download link instead.
  const notice = { available: true, version: "1.2.0", url: "https://exemplo.org/baixar" };
  panel.routes["GET updates"] = () => notice;
  panel.status = status();
  await nextPoll(page, panel, status({ update: { available: true, version: "1.2.0", url: "https://exemplo.org/baixar" } }));
  await page.click("#updateCheck");
  await until(page, () => !document.getElementById("updateLink").hidden);
  assert.equal(await hidden(page, "updateInstall"), true);
  assert.equal(await page.getAttribute("#updateLink", "href"), "https://exemplo.org/baixar");
  assert.equal(await text(page, "updateDetail"), "A atualização integrada está disponível na instalação para Windows.");
  panel.routes["GET updates"] = () => ({ available: false });
  await page.click("#updateCheck");
  await until(page, () => document.getElementById("toast").textContent ===
    "As atualizações pelo botão ficam disponíveis na instalação para Windows.");
  panel.routes["GET updates"] = () => ({ status: 400, json: { error: "o site não respondeu" } });
  await page.click("#updateCheck");
  await until(page, () => document.getElementById("toast").textContent === "o site não respondeu");
  assert.equal(await page.isDisabled("#updateCheck"), false);
});

test("while an update installs, the page reloads itself once the new program answers", async () => {
  const installing = { available: true, supported: true, phase: "installing", version: "1.1.0" };
  const panel0 = status({ update: installing });
  const { panel, page, problems } = await openPage(panel0, { before: (stub) => {
    stub.routes["GET updates"] = () => installing;
  } });
  problems.refusalsExpected = true;
  assert.equal(await text(page, "updateInstall"), "Instalando…");
  const oldToken = panel.token;
  // The old program is gone: its token is refused, and for a while "/" still carries the old token. The
  // poll is started directly, since a navigation during the clock's run would cut that run short.
  panel.token = token("b");
  panel.pageToken = oldToken;
  panel.status = status();
  let served = panel.pageLoads;
  await page.evaluate(() => poll());
  await eventually(() => panel.pageLoads > served, { what: "the page to look for a new token" });
  await until(page, () => !refreshing);
  assert.equal(await page.evaluate(() => document.querySelector('meta[name="corvellan-token"]').content), oldToken);
  assert.equal(await text(page, "headline"), "Vamos preparar tudo.", "no disconnected texts while restarting");

  panel.pageToken = null;
  served = panel.pageLoads;
  await page.evaluate(() => poll());
  await eventually(() => panel.pageLoads >= served + 2, { what: "the reload" });
  // The reloaded page asks for the status with the new token.
  await eventually(() => panel.calls("GET status").some((entry) => entry.headers["x-corvellan-token"] === panel.token),
    { what: "the reloaded page" });
  await page.waitForLoadState("load");
  await until(page, () => typeof first !== "undefined" && first === false);
  assert.equal(await page.evaluate(() => document.querySelector('meta[name="corvellan-token"]').content),
    panel.token);
  assert.equal(await hidden(page, "toast"), true, "the restart is not reported");
});

test("a narrow window, 200% zoom and keyboard focus", async () => {
  const jobs = [job("RECORDER/UMA_PASTA_COM_NOME_BEM_LONGO_SEM_ESPACOS/240301_001_GRAVACAO_MUITO_LONGA.MP3",
    { error: "uma mensagem de erro longa que precisa quebrar a linha sem empurrar a página para o lado" })];
  const reply = status({ backupBase: "/home/ana/Music/Corvellan/um/caminho/bem/longo/para/testar", excludedCount: 3,
    activity: { connected: true, safeToEject: true, namesWarning: "nomes", file: "x" },
    update: { available: true, supported: true, version: "1.1.0" }, state: { config: registered, jobs } });
  // 360 px is a phone; 640 px is a 1280-px window at 200 % zoom.
  for (const width of [360, 640, 1280]) {
    const { page } = await openPage(reply, { viewport: { width, height: 800 } });
    const overflow = await page.evaluate(() => {
      const wide = [];
      for (const element of document.querySelectorAll("body *")) {
        const box = element.getBoundingClientRect();
        if (box.width === 0 || getComputedStyle(element).position === "fixed") continue;
        if (box.right > document.documentElement.clientWidth + 0.5 || box.left < -0.5) wide.push(element.id || element.className || element.tagName);
      }
      return { scroll: document.documentElement.scrollWidth, client: document.documentElement.clientWidth, wide };
    });
    assert.ok(overflow.scroll <= overflow.client, `horizontal scrolling at ${width} px: ${JSON.stringify(overflow)}`);
    assert.deepEqual(overflow.wide, [], `elements wider than ${width} px`);
    const size = await page.evaluate(() => parseFloat(getComputedStyle(document.querySelector("h1")).fontSize));
    assert.equal(size, width <= 520 ? 42 : width <= 760 ? 38 : 49);
    if (width === 640) await shot(page, "zoom-200");

    // Every control reached with the keyboard shows a focus ring.
    const seen = new Set();
    for (let i = 0; i < 40; i += 1) {
      await page.keyboard.press("Tab");
      const focus = await page.evaluate(() => {
        const element = document.activeElement;
        if (!element || element === document.body) return null;
        const ring = element.matches(".switch input") ? element.nextElementSibling : element;
        const style = getComputedStyle(ring);
        return { id: element.id || element.textContent.trim().slice(0, 30), outline: style.outlineStyle,
          width: parseFloat(style.outlineWidth) };
      });
      if (!focus) continue;
      seen.add(focus.id);
      assert.notEqual(focus.outline, "none", `no focus ring on ${focus.id}`);
      assert.ok(focus.width >= 2, `thin focus ring on ${focus.id}`);
    }
    assert.ok(seen.has("retry") && seen.has("startup") && seen.has("quit"), [...seen].join(", "));
    await page.close();
    const entry = open.pop();
    await entry.panel.close();
    assert.deepEqual([...entry.problems], []);
    assert.deepEqual(entry.problems.refusals, []);
  }
});
