// The control panel's script. Everything on the page is drawn from the program's status reply, asked for
// every two seconds; the buttons send one command each. The page changes only text, the hidden attribute,
// classes, values, checked and disabled states, link targets and elements built one by one, never HTML text,
// so it runs under the panel's strict Content-Security-Policy.
"use strict";

const STATUS_EVERY_MS = 2000;
const PAIRING_EVERY_MS = 3000;
const UPDATES_EVERY_MS = 6 * 60 * 60 * 1000;
const TOAST_MS = 6500;
const MAX_JOB_ROWS = 50;
const MAX_CLIENT_FILE = 65536;
const RECORDER_NAME = "OM SYSTEM WS-883";
const DEFAULT_FOLDER = "Shiurim";
const RENEW_SESSION = "Reabra o painel para renovar a sessão.";
const DEFAULT_DRIVE_DONE =
  "Conectado. O acesso fica limitado aos arquivos e pastas autorizados para este aplicativo.";
const NO_JOBS = "As gravações aparecem aqui quando você conectar o gravador cadastrado.";

const tokenMeta = document.querySelector('meta[name="corvellan-token"]');
const token = tokenMeta ? tokenMeta.getAttribute("content") || "" : "";
let updateRestarting = false;
let first = true;
let oldReady = false;
let oldPending = 0;
let refreshing = false;
let toastTimer = null;
let pairingTimer = null;
// What the device choices and the volume suggestions were last built from: they are rebuilt only when
// their content changes, so a choice the user is making survives the redraws.
let drawnDevices = null;
let drawnVolumes = null;
let pairingPolling = false;
// The last status reply drawn, kept so that the page can take the work in progress off the screen when the
// program stops answering.
let lastReply = null;
// Why each control is disabled. A control can be held for several reasons at once (an update downloading,
// a check running, the program out of reach) and comes back only when none is left.
const holds = new Map();

function $(id) {
  return document.getElementById(id);
}

// Every writer below leaves an element alone when it already shows what it is asked to: the overview card
// is a live region, and a screen reader reads it out again whenever its text nodes or attributes are
// rewritten, even with the same content, on every 2-second poll.
function setText(id, text) {
  const element = $(id);
  if (element.textContent !== text) element.textContent = text;
}

function setHidden(id, hidden) {
  const element = $(id);
  if (element.hidden !== hidden) element.hidden = hidden;
}

function setClassName(id, name) {
  const element = $(id);
  if (element.className !== name) element.className = name;
}

// classList.toggle with a force argument writes nothing when the class is already as asked.
function setClass(id, name, on) {
  $(id).classList.toggle(name, on);
}

function hold(element, reason, on) {
  let reasons = holds.get(element);
  if (reasons === undefined) {
    reasons = new Set();
    holds.set(element, reasons);
  }
  if (on) reasons.add(reason);
  else reasons.delete(reason);
  const disabled = reasons.size > 0;
  if (element.disabled !== disabled) element.disabled = disabled;
}

// Every control that sends a command to the program; the fields of the forms stay usable, since typing
// needs no program.
function commands() {
  return ["retry", "stop", "audit", "backupEnable", "backupOpen", "namesFromSite", "namesFromRecorder", "saveSetup",
    "oauthFile", "startup", "quit", "updateCheck", "updateInstall", "diagnosticCheck", "diagnosticExport"]
    .map((id) => $(id)).concat([$("siteForm").querySelector('button[type="submit"]')]);
}

function setReachable(reachable) {
  for (const control of commands()) hold(control, "unreachable", !reachable);
}

// Only web addresses become link targets; whatever else a reply might carry is left out.
function webAddress(value) {
  if (typeof value !== "string" || value === "") return "";
  try {
    const url = new URL(value, location.href);
    return url.protocol === "https:" || url.protocol === "http:" ? url.href : "";
  } catch {
    return "";
  }
}

function showLink(id, address) {
  const target = webAddress(address);
  const link = $(id);
  if (target === "") {
    setHidden(id, true);
    return false;
  }
  if (link.href !== target) link.href = target;
  setHidden(id, false);
  return true;
}

async function api(route, body) {
  const options = {
    method: body === undefined ? "GET" : "POST",
    headers: { "X-Corvellan-Token": token, "Content-Type": "application/json" },
  };
  if (body !== undefined) options.body = JSON.stringify(body);
  const response = await CorvellanDiagnostics.request("/api/" + route, options);
  let reply;
  try {
    reply = await response.json();
  } catch {
    reply = { error: RENEW_SESSION };
  }
  if (reply === null || typeof reply !== "object") reply = {};
  if (!response.ok) {
    throw new Error(typeof reply.error === "string" && reply.error !== "" ? reply.error : "Não foi possível concluir.");
  }
  return reply;
}

function toast(message) {
  const box = $("toast");
  box.textContent = message;
  box.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => {
    box.hidden = true;
  }, TOAST_MS);
}

async function action(fn) {
  try {
    await fn();
    await refresh();
  } catch (error) {
    toast(error.message);
  }
}

function bytes(n) {
  const value = Number(n) || 0;
  if (value < 1024) return value + " B";
  if (value < 1048576) return (value / 1024).toFixed(1) + " KB";
  if (value < 1073741824) return (value / 1048576).toFixed(1) + " MB";
  return (value / 1073741824).toFixed(1) + " GB";
}

async function refresh() {
  if (refreshing) return;
  refreshing = true;
  try {
    render(await api("status"));
  } catch (error) {
    if (!updateRestarting) throw error;
    await reloadWhenRestarted();
  } finally {
    refreshing = false;
  }
}

// During a self-update the old program goes away and a new one, with a new session token, takes its place.
async function reloadWhenRestarted() {
  try {
    const response = await fetch("/", { cache: "no-store" });
    const page = new DOMParser().parseFromString(await response.text(), "text/html");
    const meta = page.querySelector('meta[name="corvellan-token"]');
    const fresh = meta ? meta.getAttribute("content") : null;
    if (fresh && fresh !== token) location.reload();
  } catch {
    // The new program is not answering yet; the next poll tries again.
  }
}

// A program that does not answer is doing nothing: the last reply stays on the screen without the copy,
// upload or download it had under way, and no command can be sent until it answers again.
function showDisconnected() {
  setText("statusPill", "APLICATIVO DESCONECTADO");
  setText("headline", "Reabra o Corvellan.");
  setText("detail", "O painel não está conseguindo falar com o aplicativo neste computador.");
  setClassName("statusPill", "pill warn");
  document.body.classList.toggle("disconnected", true);
  setReachable(false);
  if (lastReply === null) return;
  const { data, pending } = lastReply;
  const a = { ...(data.activity || {}), copying: false, uploading: false, downloading: false };
  const c = (data.state || {}).config || {};
  renderBackup(data, a);
  renderPodcasts(a);
  renderJourney(a, c, !!data.driveConnected, pending);
}

function isDone(job) {
  return job.status === "uploaded" || job.status === "removed";
}

function folderOf(destination) {
  if (destination.startsWith("corvellan:")) return destination.slice("corvellan:".length);
  if (destination.startsWith("site:")) {
    try {
      return decodeURIComponent(new URL(destination.slice("site:".length)).pathname.replace(/^\//, ""));
    } catch {
      return DEFAULT_FOLDER;
    }
  }
  return DEFAULT_FOLDER;
}

function render(data) {
  const a = data.activity || {};
  const state = data.state || {};
  const c = state.config || {};
  const jobs = Array.isArray(state.jobs) ? state.jobs : [];
  document.body.classList.toggle("disconnected", false);
  setReachable(true);

  // 1. Updates.
  if (data.update) renderUpdate(data.update);

  // 2. Personal backup.
  renderBackup(data, a);

  // 3. Podcasts.
  renderPodcasts(a);

  // 4. Jobs left out of the recorder-only scope.
  const excluded = data.excludedCount || 0;
  setHidden("scopeWarning", excluded === 0);
  setText("scopeWarning", excluded === 0 ? "" : excluded +
    " arquivo(s) da fila antiga fora de RECORDER foram isolados e não serão enviados. As cópias locais foram preservadas.");

  // 5. Name conflicts.
  setHidden("namesWarning", !a.namesWarning);
  setText("namesWarningText", a.namesWarning || "");

  // 6. Counts.
  const pending = jobs.filter((job) => !isDone(job));
  const done = jobs.filter(isDone);
  const confirmed = jobs.filter((job) => job.status === "uploaded").length + (data.completedThisSession || 0);
  const removed = jobs.filter((job) => job.status === "removed").length + (data.removedThisSession || 0);
  setText("savedCount", String(confirmed));
  setText("pendingCount", String(pending.length));
  setText("pendingSize", bytes(pending.reduce((sum, job) => sum + (Number(job.size) || 0), 0)));

  // 7. Version.
  setText("version", data.version || "");

  // 8. Destination.
  const connected = !!data.driveConnected;
  setHidden("driveSetup", connected);
  setHidden("driveDone", !connected);
  setHidden("driveCheck", !connected);
  // A local destination is named as such rather than as the Drive it stands in for.
  setText("destinationLabel", data.siteMode ? "Biblioteca online" : data.localMode ? "Pasta local" : "Google Drive");
  setHidden("legacyDrive", !!data.siteMode);
  if (first) $("siteURL").value = data.siteURL || "";
  let doneText = DEFAULT_DRIVE_DONE;
  if (data.siteMode) doneText = "Conectado à biblioteca. Sua conta usa apenas as permissões autorizadas no site.";
  if (data.localMode) doneText = "Modo de teste: destino em pasta local. Nenhuma conta Google está sendo usada.";
  setText("driveDone", doneText);

  // 9. Login item.
  $("startup").checked = data.startup === true;

  // 10. Which kind of computer this is.
  if (data.borrowed) {
    setText("privacyMode", "Computador emprestado · sessão temporária");
    setText("privacyDetail", "Os áudios temporários e o histórico do aplicativo são apagados depois que o destino " +
      "confirma o recebimento. A autorização vale só para esta sessão; o que estiver pendente fica preservado " +
      "para recuperação.");
  } else {
    setText("privacyMode", "Computador pessoal · conta lembrada");
    setText("privacyDetail", "Somente a pasta RECORDER é enviada online. O backup completo pode ficar guardado " +
      "neste computador, e a autorização e o histórico ficam nele.");
  }

  // 11. The recorder.
  setText("deviceName", c.recorderName || RECORDER_NAME);
  setText("saveSetup", c.recorderId ? "Salvar configuração →" : "Cadastrar e começar →");

  // 12. Form fields, filled once so the user's typing is never overwritten.
  if (first) {
    $("root").value = c.lastRoot || "";
    $("folder").value = folderOf(c.destination || "");
  }

  // 13. Device choices.
  renderDevices(Array.isArray(data.devices) ? data.devices : []);

  // 14. Volume suggestions.
  const volumes = Array.isArray(data.volumes) ? data.volumes : [];
  if (volumes.join("|") !== drawnVolumes) {
    const list = $("volumes");
    list.replaceChildren(...volumes.map((volume) => {
      const option = document.createElement("option");
      option.value = volume;
      return option;
    }));
    drawnVolumes = volumes.join("|");
  }

  // 15. Headline, detail and pill.
  const [headline, detail, pill] = summary(data, a, c, pending.length, removed);
  setText("headline", headline);
  setText("detail", detail);
  setText("statusPill", pill);
  setClass("detail", "error", !!a.error);
  setClassName("statusPill", "pill " + pillTone(a, c, pending.length));

  // 16. Journey.
  renderJourney(a, c, connected, pending.length);

  // 17. Job list.
  renderJobs(data, pending, done);

  // 18. Announcements of what changed since the last reply.
  if (!first) {
    if (a.safeToEject && !oldReady) toast("Cópia local verificada. Pode ejetar o gravador.");
    if (oldPending > 0 && pending.length === 0) toast("Tudo enviado e verificado no destino.");
  }
  oldReady = !!a.safeToEject;
  oldPending = pending.length;
  first = false;
  lastReply = { data, pending: pending.length };
}

function renderBackup(data, a) {
  const base = data.backupBase || "";
  setHidden("personalBackup", !!data.borrowed);
  setHidden("backupEnable", base !== "");
  setHidden("backupOpen", base === "");
  setText("backupPath", data.backupFolder || base || "");
  let backup;
  if (base === "") backup = "Ainda não ativado neste computador.";
  else if (a.copying) backup = "Conferindo e copiando o gravador…";
  else if (a.backupAt && !String(a.backupAt).startsWith("0001")) {
    backup = (a.backupFiles || 0) + " arquivo(s) · " + bytes(a.backupBytes) + " · última cópia em " +
      new Date(a.backupAt).toLocaleString("pt-BR");
  } else backup = "Ativado. Conecte o gravador para completar a cópia.";
  setText("backupStatus", backup);
}

function renderPodcasts(a) {
  let podcasts;
  if (a.downloading) podcasts = "Baixando para o USB…";
  else if (a.podcastsWarning) podcasts = a.podcastsWarning;
  else if (a.podcastsSelected) {
    podcasts = (a.podcastsReady || 0) + "/" + a.podcastsSelected + " shiurim conferidos em " +
      (a.podcastsFolder || "podcasts") + ".";
  } else podcasts = "Escolha shiurim em Para meu gravador no site.";
  setText("podcastsStatus", podcasts);
}
function renderJourney(a, c, connected, pending) {
  setText("orb", a.safeToEject ? "✓" : a.copying ? "↧" : a.uploading ? "↥" : "♪");
  setClass("orb", "busy", !!(a.copying || a.uploading) && !a.safeToEject && !a.error);
  setClass("orb", "warn", !!a.error && !!c.recorderId);
  setText("usbStatus", a.connected ? "Conectado" : "Aguardando conexão");
  setClass("stepUSB", "active", !!a.connected);
  setText("localStatus", a.copying ? "Copiando e verificando" : a.safeToEject ? "Pode ejetar com segurança" : "Antes de tirar o USB");
  setClass("stepLocal", "active", !!a.safeToEject);
  let cloud;
  if (!connected) cloud = "Conecte sua conta";
  else if (a.uploading) cloud = "Enviando…";
  else if (pending > 0) cloud = "Aguardando envio";
  else cloud = "Pronto";
  setText("cloudStatus", cloud);
  setClass("stepCloud", "active", connected);
}

function summary(data, a, c, pending, removed) {
  if (!c.recorderId) {
    return ["Vamos preparar tudo.", "Conecte sua conta e cadastre seu gravador uma vez.", "CONFIGURAÇÃO INICIAL"];
  }
  if (a.error) return ["Precisamos conferir uma coisa.", a.error, "ATENÇÃO"];
  if (a.downloading) {
    return ["Baixando para o gravador…", a.file || "Mantenha o USB conectado até terminar.", "NÃO RETIRE O USB"];
  }
  if (a.copying) {
    return ["Guardando uma cópia local…", a.file || "Verificando as gravações. Mantenha o gravador conectado.",
      "NÃO RETIRE O USB"];
  }
  if (a.safeToEject && a.podcastsWarning) {
    return ["Pode ejetar. Há podcasts pendentes.", a.podcastsWarning, "DOWNLOAD PENDENTE"];
  }
  if (a.safeToEject && a.readOnly) {
    return ["Modo escuta. Pode ejetar.",
      "Sua seleção foi conferida. Esta autorização não importa nem envia gravações do aparelho.", "MODO ESCUTA"];
  }
  if (a.connected && !a.found && !a.podcastsSelected) {
    return ["Nenhuma gravação encontrada.", "Somente a pasta RECORDER do gravador é verificada.", "SEM ÁUDIOS"];
  }
  if (a.safeToEject) {
    let detail;
    if (pending > 0) detail = pending + " gravação(ões) na fila. O envio continua sem o gravador.";
    else if (removed > 0) {
      detail = "Fila concluída. Áudios removidos pelo administrador foram omitidos; os originais foram preservados.";
    } else detail = "Todas as gravações encontradas têm envio confirmado.";
    return ["Cópia concluída. Pode ejetar.", detail, pending > 0 ? "CÓPIA LOCAL SEGURA" : "TUDO EM DIA"];
  }
  if (pending > 0) {
    return [a.uploading ? "Enviando suas gravações…" : "Seus arquivos estão na fila.",
      "As cópias locais ficam guardadas até o destino confirmar o recebimento.",
      a.uploading ? "ENVIANDO" : "AGUARDANDO ENVIO"];
  }
  return ["Pronto para o próximo shiur.", "Conecte o gravador cadastrado. A cópia começa automaticamente.",
    "AGUARDANDO GRAVADOR"];
}

// The pill's colour follows the same order as its text: attention, busy, safe, or neutral.
function pillTone(a, c, pending) {
  if (!c.recorderId) return "neutral";
  if (a.error) return "warn";
  if (a.downloading || a.copying) return "busy";
  if (a.safeToEject && a.podcastsWarning) return "warn";
  if (a.safeToEject) return "good";
  if (pending > 0) return "busy";
  return "neutral";
}

function renderDevices(devices) {
  const text = JSON.stringify(devices);
  if (text === drawnDevices) return;
  drawnDevices = text;
  const select = $("deviceSelect");
  const empty = document.createElement("option");
  empty.value = "";
  empty.textContent = devices.length > 0 ? "Selecione o gravador" : "Conecte o gravador ao USB";
  const options = [empty];
  for (const device of devices) {
    const option = document.createElement("option");
    option.value = device.root;
    option.textContent = device.label + " (" + device.root + ")";
    options.push(option);
  }
  select.replaceChildren(...options);
  const root = $("root");
  const listed = devices.some((device) => device.root === root.value);
  const suggested = devices.filter((device) => device.suggested);
  if (!listed && suggested.length === 1) root.value = suggested[0].root;
  const match = options.find((option) => option.value === root.value);
  select.value = match ? match.value : "";
}

function renderJobs(data, pending, done) {
  const list = $("jobs");
  const rows = pending.concat(done.slice().reverse()).slice(0, MAX_JOB_ROWS);
  list.classList.toggle("empty", rows.length === 0);
  if (rows.length === 0) {
    const item = document.createElement("li");
    item.className = "jobs-empty";
    if (data.borrowed && (data.completedThisSession || 0) + (data.removedThisSession || 0) > 0) {
      item.textContent = data.cleanupPending
        ? "Tudo enviado. Finalizando a limpeza dos temporários…"
        : "Tudo enviado. Áudios temporários e histórico local removidos.";
    } else item.textContent = NO_JOBS;
    list.replaceChildren(item);
    return;
  }
  list.replaceChildren(...rows.map((job) => {
    const item = document.createElement("li");
    item.className = "job " + (job.status === "uploaded" ? "done" : job.status === "removed" ? "removed" : "pending");
    const main = document.createElement("div");
    main.className = "job-main";
    const name = document.createElement("span");
    name.className = "job-name";
    name.textContent = job.remotePath || job.path || "";
    main.append(name);
    if (job.error) {
      const error = document.createElement("span");
      error.className = "job-error";
      error.textContent = job.error;
      main.append(error);
    }
    const status = document.createElement("span");
    status.className = "job-status";
    if (job.status === "removed") status.textContent = "Omitido pelo administrador";
    else if (job.status === "uploaded") status.textContent = "✓ Confirmado";
    else status.textContent = bytes(job.size) + " · Na fila";
    item.append(main, status);
    return item;
  }));
}

function renderUpdate(state) {
  const s = state || {};
  const phase = s.phase || "";
  const busy = phase === "checking" || phase === "downloading" || phase === "installing";
  if (phase === "installing") updateRestarting = true;
  setHidden("updateNotice", !(s.available || busy || phase === "error"));
  let text;
  if (phase === "error") text = "Não foi possível atualizar";
  else if (busy) text = "Atualizando Corvellan";
  else if (s.available) text = "Corvellan " + (s.version || "") + " disponível";
  else text = "Corvellan atualizado";
  setText("updateText", text);
  setText("updateDetail", s.message ? s.message : s.supported
    ? "A configuração e as cópias locais serão preservadas."
    : "A atualização integrada está disponível na instalação para Windows.");
  setHidden("updateInstall", !s.supported);
  hold($("updateInstall"), "nothing to install", busy || !s.available);
  if (phase === "downloading") setText("updateInstall", "Baixando: " + (s.percent || 0) + "%");
  else if (phase === "installing") setText("updateInstall", "Instalando…");
  else setText("updateInstall", "Atualizar agora");
  if (!s.supported && s.url) showLink("updateLink", s.url);
  else setHidden("updateLink", true);
}

async function checkUpdate(manual) {
  const button = $("updateCheck");
  hold(button, "running", true);
  try {
    const state = await api("updates");
    renderUpdate(state);
    if (manual) {
      if (state.available) toast("Há uma atualização disponível.");
      else if (state.supported) toast("Você já está na versão atual.");
      else toast("As atualizações pelo botão ficam disponíveis na instalação para Windows.");
    }
  } catch (error) {
    if (manual) toast(error.message);
  } finally {
    hold(button, "running", false);
  }
}

async function readClientFile(file) {
  if (file.size > MAX_CLIENT_FILE) throw new Error("Esse arquivo é grande demais para ser um cliente OAuth.");
  let client;
  try {
    client = JSON.parse(await file.text());
  } catch {
    client = null;
  }
  if (client === null || typeof client !== "object" || Array.isArray(client)) {
    throw new Error("Selecione o arquivo JSON baixado do Google Cloud.");
  }
  return client;
}

function stopPairing() {
  clearInterval(pairingTimer);
  pairingTimer = null;
}

async function pollPairing() {
  if (pairingPolling) return;
  pairingPolling = true;
  try {
    const reply = await api("site/poll", {});
    if (reply.connected) {
      stopPairing();
      $("siteLink").hidden = true;
      setText("sitePairStatus", "Autorizado. Cadastre o gravador para começar.");
      refresh().catch((error) => toast(error.message));
    }
  } catch (error) {
    stopPairing();
    toast(error.message);
  } finally {
    pairingPolling = false;
  }
}

function confirmed(question) {
  return window.confirm(question);
}

function wire() {
  $("setupForm").addEventListener("submit", (event) => {
    event.preventDefault();
    action(async () => {
      await api("setup", { root: $("root").value, folder: $("folder").value, name: RECORDER_NAME });
      toast("Gravador cadastrado. A cópia começa automaticamente.");
    });
  });
  $("deviceSelect").addEventListener("change", (event) => {
    if (event.target.value !== "") $("root").value = event.target.value;
  });

  $("oauthFile").addEventListener("change", (event) => {
    const input = event.target;
    const file = input.files && input.files[0];
    if (!file) return;
    action(async () => {
      try {
        const reply = await api("connect", await readClientFile(file));
        showLink("googleLink", reply.url);
        setText("fileName", "Arquivo lido. Continue no Google para autorizar.");
      } finally {
        input.value = "";
      }
    });
  });

  $("startup").addEventListener("change", (event) => {
    const enabled = event.target.checked;
    action(async () => {
      await api("startup", { enabled });
      toast(enabled ? "O Corvellan será iniciado no próximo login." : "Inicialização automática desativada.");
    });
  });

  $("retry").addEventListener("click", () => action(async () => {
    await api("retry", {});
    toast("Nova verificação solicitada.");
  }));
  $("audit").addEventListener("click", () => action(async () => {
    await api("audit", {});
    toast("Conferência completa solicitada. Somente os áudios de RECORDER serão lidos; isso pode demorar.");
  }));
  $("stop").addEventListener("click", async () => {
    try {
      await api("stop", {});
      toast("Aplicativo encerrado. Cópias pendentes foram preservadas.");
    } catch (error) {
      toast(error.message);
    }
  });
  $("quit").addEventListener("click", () => {
    if (!confirmed("Encerrar esta sessão? O aplicativo só fechará depois de concluir os envios e a limpeza dos temporários.")) {
      return;
    }
    action(async () => {
      await api("quit", {});
      toast("Sessão encerrada.");
    });
  });

  $("siteForm").addEventListener("submit", (event) => {
    event.preventDefault();
    action(async () => {
      const reply = await api("site/start", { url: $("siteURL").value });
      showLink("siteLink", reply.url);
      setText("sitePairStatus", "Abra o link e confirme o computador no site. Em computador emprestado, use uma " +
        "janela privativa e saia do Google ao terminar.");
      stopPairing();
      pairingTimer = setInterval(pollPairing, PAIRING_EVERY_MS);
    });
  });

  for (const [id, choice] of [["namesFromSite", "site"], ["namesFromRecorder", "recorder"]]) {
    $(id).addEventListener("click", () => {
      if (!confirmed("Aplicar esta escolha aos conflitos de nomes deste gravador? Nenhum áudio será sobrescrito.")) {
        return;
      }
      action(() => api("names/resolve", { choice }));
    });
  }

  $("diagnosticCheck").addEventListener("click", (event) => {
    const button = event.currentTarget;
    action(async () => {
      hold(button, "running", true);
      try {
        const reply = await api("diagnostics/check", {});
        toast(reply.message || "");
      } finally {
        hold(button, "running", false);
      }
    });
  });
  $("diagnosticExport").addEventListener("click", () => action(async () => {
    const report = await api("diagnostics/report");
    report.browser = CorvellanDiagnostics.snapshot();
    CorvellanDiagnostics.save(report);
    toast("Diagnóstico exportado. Nenhum áudio ou credencial foi incluído.");
  }));

  $("backupEnable").addEventListener("click", () => action(async () => {
    await api("backup/enable", {});
    toast("Backup completo ativado neste PC.");
  }));
  $("backupOpen").addEventListener("click", () => action(() => api("backup/open", {})));

  $("updateCheck").addEventListener("click", () => checkUpdate(true));
  $("updateInstall").addEventListener("click", () => action(async () => {
    renderUpdate(await api("updates/install", {}));
  }));
}

function poll() {
  refresh().catch(showDisconnected);
}

wire();
refresh().catch((error) => {
  toast(error.message);
  showDisconnected();
});
setInterval(poll, STATUS_EVERY_MS);
checkUpdate(false);
setInterval(() => checkUpdate(false), UPDATES_EVERY_MS);
