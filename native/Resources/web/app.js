// Quendle's main window. Everything reaches the application through window.__VELL_NATIVE__: the
// named commands, and the routes of the "native_request" command. Every command, route and event
// is named by a literal at its use, so that a check can hold them against the application's names.
// Text that comes from the user or the application is always put in with textContent, never as
// markup.
"use strict";

(function () {
  const api = window.__VELL_NATIVE__;
  const $ = (id) => document.getElementById(id);
  const unsubscribers = [];

  // ---------- Small helpers

  function el(tag, options, children) {
    const node = document.createElement(tag);
    const o = options || {};
    if (o.text !== undefined && o.text !== null) node.textContent = String(o.text);
    if (o.className) node.className = o.className;
    if (o.type) node.type = o.type;
    if (o.attrs) for (const [name, value] of Object.entries(o.attrs)) node.setAttribute(name, value);
    if (o.onClick) node.addEventListener("click", o.onClick);
    for (const child of children || []) if (child) node.appendChild(child);
    return node;
  }

  function button(text, onClick, className) {
    return el("button", { text, type: "button", className, onClick });
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  function say(id, text, kind) {
    const node = $(id);
    if (!node) return;
    node.textContent = text || "";
    node.classList.toggle("error", kind === "error");
  }

  // The application's rejection text, shown as it was given.
  function failure(id) {
    return (error) => say(id, error && error.message ? error.message : String(error), "error");
  }

  function call(command, args) {
    if (!api) return Promise.reject(new Error("Quendle’s interface must be opened by the Quendle application."));
    return api.invoke(command, args || {});
  }

  function request(method, path, body) {
    return call("native_request", { path, method, body: body || {} });
  }

  function listen(event, callback) {
    if (!api) return;
    api.listen(event, (message) => callback(message ? message.payload : null))
      .then((unsubscribe) => unsubscribers.push(unsubscribe));
  }

  function fact(list, label, value) {
    list.appendChild(el("dt", { text: label }));
    list.appendChild(el("dd", { text: value === null || value === undefined ? "—" : value }));
  }

  function yesNo(value) {
    return value ? "Yes" : "No";
  }

  // ---------- Key names

  // Shortcuts are stored in the application's own words ("Option+Space"); what a person reads
  // names the keys as this desktop does ("Alt+Space"). The same table as the application's.
  const modifierKeys = [
    { stored: "Control", shown: "Ctrl", words: ["control", "ctrl"] },
    { stored: "Option", shown: "Alt", words: ["option", "alt", "opt"] },
    { stored: "Shift", shown: "Shift", words: ["shift"] },
    { stored: "Command", shown: "Super", words: ["command", "cmd", "super"] },
  ];
  const namedKeys = [
    ["Space", "Space"], ["Comma", "Comma"], ["Period", "Period"], ["Slash", "Slash"],
    ["Semicolon", "Semicolon"], ["Quote", "Apostrophe"], ["Minus", "Minus"], ["Equal", "Equal"],
    ["LeftBracket", "Left Bracket"], ["RightBracket", "Right Bracket"], ["Backslash", "Backslash"],
    ["ArrowUp", "Up"], ["ArrowDown", "Down"], ["ArrowLeft", "Left"], ["ArrowRight", "Right"],
  ];
  const shortcutKeys = namedKeys.slice(0, 1)
    .concat("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789".split("").map((c) => [c, c]))
    .concat(namedKeys.slice(1));

  function shortcutTokens(text) {
    return String(text || "").split("+").filter((token) => token !== "").map((token) => token.trim());
  }

  function modifierOf(token) {
    const word = token.toLowerCase();
    return modifierKeys.find((m) => m.words.includes(word)) || null;
  }

  function keyLabel(token) {
    if (token.length === 1) return token.toUpperCase();
    if (token.toLowerCase() === "escape") return "Esc";
    const named = namedKeys.find(([stored]) => stored.toLowerCase() === token.toLowerCase());
    return named ? named[1] : token;
  }

  function shortcutLabel(text) {
    const tokens = shortcutTokens(text);
    return tokens.map((token, i) => {
      if (i === tokens.length - 1) return keyLabel(token);
      const modifier = modifierOf(token);
      return modifier ? modifier.shown : token;
    }).join("+");
  }

  // A choice of the shortcuts the application accepts: any of the four modifiers and one key.
  // With `escape`, Esc alone is offered too (the cancel shortcut), without modifiers.
  function shortcutPicker(id, escape) {
    const picker = el("div", { className: "picker", attrs: { id, role: "group" } });
    // Ctrl, Alt, Shift, Super: the order this desktop writes them in.
    for (const modifier of modifierKeys) {
      const box = el("input", { type: "checkbox", attrs: { "data-modifier": modifier.stored } });
      picker.appendChild(el("label", { className: "check inline" }, [box, document.createTextNode(" " + modifier.shown)]));
    }
    const key = el("select", { attrs: { "aria-label": "Key" } });
    const keys = escape ? [["Escape", "Esc (alone)"]].concat(shortcutKeys) : shortcutKeys;
    for (const [stored, shown] of keys) key.appendChild(el("option", { text: shown, attrs: { value: stored } }));
    key.addEventListener("change", () => syncPicker(picker));
    picker.appendChild(key);
    return picker;
  }

  function syncPicker(picker) {
    const escape = picker.querySelector("select").value === "Escape";
    for (const box of picker.querySelectorAll("input[data-modifier]")) {
      box.disabled = escape;
      if (escape) box.checked = false;
    }
  }

  function setPicker(picker, text) {
    const tokens = shortcutTokens(text);
    const last = tokens.length ? tokens[tokens.length - 1] : "";
    const select = picker.querySelector("select");
    const option = [...select.options].find((o) => o.value.toLowerCase() === last.toLowerCase());
    select.value = option ? option.value : "Space";
    const chosen = new Set(tokens.slice(0, -1).map(modifierOf).filter(Boolean).map((m) => m.stored));
    for (const box of picker.querySelectorAll("input[data-modifier]")) box.checked = chosen.has(box.dataset.modifier);
    syncPicker(picker);
  }

  // The stored form of the picker's choice, or null when it is no shortcut (no modifier).
  function pickedShortcut(picker) {
    const key = picker.querySelector("select").value;
    if (key === "Escape") return key;
    const modifiers = [...picker.querySelectorAll("input[data-modifier]")].filter((box) => box.checked)
      .map((box) => box.dataset.modifier);
    if (modifiers.length === 0) return null;
    return modifiers.concat([key]).join("+");
  }

  // ---------- Tabs

  const tabLoaders = {};
  function showTab(name) {
    for (const tab of document.querySelectorAll(".tab")) {
      if (tab.dataset.tab === name) tab.setAttribute("aria-current", "page");
      else tab.removeAttribute("aria-current");
    }
    for (const panel of document.querySelectorAll(".panel")) panel.hidden = panel.id !== "tab-" + name;
    if (tabLoaders[name]) tabLoaders[name]();
  }

  // ---------- Dictation

  const dictation = { state: "idle", modelMissing: false, transcriptShown: false };
  const stateTitles = {
    idle: "Ready to listen",
    preparing: "Getting ready…",
    listening: "Listening",
    stopping: "Finishing your recording…",
    transcribing: "Turning your voice into words",
    cancelling: "Cancelling…",
  };

  function setDictationState(state, detail) {
    dictation.state = state;
    $("dictation-dot").dataset.state = state;
    $("dictation-status").textContent = state === "idle" && dictation.modelMissing ? "Download a speech model to start"
      : stateTitles[state] || stateTitles.idle;
    if (detail !== undefined) say("dictation-detail", detail);
    const toggle = $("toggle-listening");
    const active = state === "preparing" || state === "listening";
    toggle.textContent = active ? "Stop and transcribe" : "Start recording";
    toggle.disabled = state === "stopping" || state === "transcribing" || state === "cancelling";
    $("cancel-recording").hidden = state === "idle";
    if (state === "idle") setMicLevel(0);
  }

  function setMicLevel(level) {
    const value = typeof level === "number" && isFinite(level) ? Math.max(0, Math.min(1, level)) : 0;
    $("mic-level").style.width = Math.round(value * 100) + "%";
    $("mic-level").classList.toggle("speech", value >= 0.18);
  }

  function toggleListening() {
    say("dictation-error", "");
    const intent = dictation.state === "idle" ? "start" : "stop";
    call("toggle_listening", { intent }).catch(failure("dictation-error"));
  }

  function showTranscript(payload) {
    if (!payload || typeof payload !== "object") return;
    const text = typeof payload.formatted_text === "string" ? payload.formatted_text : payload.text;
    const node = $("transcript");
    node.textContent = text || "";
    node.classList.remove("muted");
    dictation.transcriptShown = true;
    const parts = [];
    if (payload.auto_paste) parts.push("Pasted into the active application.");
    else parts.push("Copied to the clipboard.");
    // The paste keys went, but the application never took the text.
    if (payload.delivery_reason === "pasteNotRead")
      parts.push("Not pasted: the application did not take the text. It stays on the clipboard to paste.");
    // Without the desktop's remote control the text could only be copied: say why and where to allow it.
    if (payload.delivery_reason === "accessibilityUnavailable" && permissions.desktop &&
        permissions.desktop.paste_keystroke === "remote-desktop-portal") {
      parts.push("Not pasted: the desktop’s remote control was refused or ended. Ask for it again under System, Permissions.");
      permissions.autoPaste = false;
      renderPermissions();
    }
    if (typeof payload.duration_ms === "number") parts.push("Recording " + (payload.duration_ms / 1000).toFixed(1) + " s.");
    if (typeof payload.total_ms === "number") parts.push("Processed in " + payload.total_ms + " ms.");
    if (payload.rewritten) parts.push("Writing cleanup applied.");
    else if (payload.correction === "failed" || payload.correction === "timed_out")
      parts.push("Writing cleanup stopped before it finished; the text is as transcribed.");
    say("transcript-detail", parts.join(" "));
    const warnings = [payload.clipboard_warning, payload.history_warning].filter((w) => typeof w === "string");
    say("transcript-warning", warnings.join(" "));
  }

  // Without an installed speech model nothing can be dictated: say so where the user starts.
  function loadModelHint() {
    call("live_dictation_status")
      .then((status) => {
        const missing = status && typeof status === "object" && status.downloaded === false;
        $("model-hint").hidden = !missing;
        dictation.modelMissing = missing === true;
        if (dictation.state === "idle") setDictationState("idle");
        if (missing)
          say("model-hint-text", typeof status.message === "string" ? status.message
            : "Download a speech model to start dictating.");
      })
      .catch(() => { $("model-hint").hidden = true; });
  }

  // Set once the user changes the shortcut choice, so the application's answers leave it alone.
  let shortcutEdited = false;

  // The application tells of a damaged history file once, in whichever history list it answers
  // first: the page keeps it in view, in the History section and beside the last transcript, for
  // the rest of its life.
  function showHistoryRecovery(payload) {
    if (!payload || typeof payload.notice !== "string" || payload.notice === "") return;
    for (const id of ["history-recovery", "transcript-recovery"]) {
      const node = $(id);
      node.textContent = node.hidden ? payload.notice : node.textContent + " " + payload.notice;
      node.hidden = false;
    }
  }

  // Until this run dictates, the last transcript is the newest one in the history.
  const newestOnly = "limit=1&offset=0";
  function loadLastTranscript() {
    if (dictation.transcriptShown) return;
    request("GET", "/history?" + newestOnly)
      .then((payload) => {
        showHistoryRecovery(payload);
        if (dictation.transcriptShown) return;
        const item = payload && Array.isArray(payload.items) ? payload.items[0] : null;
        const node = $("transcript");
        if (!item || typeof item.transcript !== "string") {
          node.textContent = "Nothing dictated yet.";
          node.classList.add("muted");
          say("transcript-detail", "");
          return;
        }
        node.textContent = item.transcript;
        node.classList.remove("muted");
        const where = typeof item.application === "string" && item.application ? " in " + item.application : "";
        say("transcript-detail", "From your history: " + formatTime(item.timestamp) + where + ".");
      })
      .catch(() => {});
  }

  // The session and the facility behind the shortcuts, as health names them; chosen at the
  // application's start, so read once. Null when health does not say.
  let desktopFactsLoaded = null;
  function desktopFacts() {
    if (!desktopFactsLoaded)
      desktopFactsLoaded = request("GET", "/health")
        .then((health) => {
          const facts = health && typeof health === "object" ? health.desktop_facilities : null;
          return facts && typeof facts === "object" ? facts : null;
        })
        .catch(() => null);
    return desktopFactsLoaded;
  }

  // A path as a desktop's command line takes it: quoted when it holds more than plain characters.
  function commandWord(path) {
    return /^[A-Za-z0-9_\/.+-]+$/.test(path) ? path : "'" + path.replace(/'/g, "'\\''") + "'";
  }

  function showCommandPaths(facts) {
    if (!facts || typeof facts.command !== "string" || facts.command === "") return;
    say("toggle-command", commandWord(facts.command) + " --toggle-dictation");
    say("cancel-command", commandWord(facts.command) + " --cancel-dictation");
    say("command-folder-hint", "");
  }

  // Where the desktop's own binding runs our command, the keys are the desktop's: an X11 grab
  // (through XWayland) works only while an X11 window has the focus.
  function shortcutText(shortcut, facts, bound) {
    const kind = facts && facts.shortcuts;
    if (kind === "second-start")
      return "Shortcut: the keys bound to Quendle’s command in the desktop’s keyboard settings (Settings, Shortcut, says how)." +
        (shortcut ? " " + shortcutLabel(shortcut) + " works too while an X11 window has the focus." : "");
    if (kind === "global-shortcuts-portal") {
      // The desktop holds the keys: the ones it reports, or none at all.
      if (bound && typeof bound.unbound === "string" && bound.unbound) return bound.unbound;
      const keys = bound && typeof bound.keys === "string" && bound.keys ? bound.keys : shortcut ? shortcutLabel(shortcut) : null;
      return keys ? "Shortcut: " + keys + ", as the desktop binds it (its shortcut settings can change it; on KDE Plasma, System Settings, Shortcuts, Quendle)."
        : "No dictation shortcut is registered.";
    }
    return shortcut ? "Shortcut: " + shortcutLabel(shortcut) : "No dictation shortcut is registered.";
  }

  // The desktop's word on the keys, where it binds them.
  function desktopShortcut(facts) {
    return facts && facts.shortcuts === "global-shortcuts-portal" ? call("desktop_shortcut").catch(() => null) : null;
  }

  // The note on binding the command applies where the desktop runs it (and on X11, where it may);
  // where the desktop binds the keys itself, the note on its settings does.
  function showShortcutNotes(facts) {
    const portal = !!(facts && facts.shortcuts === "global-shortcuts-portal");
    $("command-note").hidden = portal;
    $("portal-shortcut-note").hidden = !portal;
  }

  function loadShortcut() {
    Promise.all([call("active_shortcut"), desktopFacts()])
      .then(([shortcut, facts]) => Promise.resolve(desktopShortcut(facts)).then((bound) => [shortcut, facts, bound]))
      .then(([shortcut, facts, bound]) => {
        say("shortcut-line", shortcutText(shortcut, facts, bound));
        permissions.desktop = facts;
        showCommandPaths(facts);
        showShortcutNotes(facts);
        if (shortcut && !shortcutEdited) setPicker($("shortcut-picker"), shortcut);
      })
      .catch(failure("shortcut-line"));
  }

  // Told once by the application: what became of the shortcut or the settings at start-up.
  function loadShortcutRecovery() {
    call("shortcut_recovery_message")
      .then((message) => {
        const node = $("shortcut-recovery");
        node.hidden = typeof message !== "string" || message === "";
        node.textContent = node.hidden ? "" : message;
      })
      .catch(() => {});
  }

  function listenForDictation() {
    listen("recording-preparing", (text) => {
      say("dictation-error", "");
      say("live-caption", "");
      say("dictation-note", "");
      setDictationState("preparing", typeof text === "string" ? text : "");
    });
    listen("recording-started", () => setDictationState("listening", ""));
    listen("recording-input-status", (text) => say("dictation-detail", typeof text === "string" ? text : ""));
    listen("recording-caption-preparing", (text) => say("dictation-note", typeof text === "string" ? text : ""));
    listen("recording-caption-ready", () => say("dictation-note", ""));
    listen("recording-caption-fallback", (text) => say("dictation-note", typeof text === "string" ? text : ""));
    listen("mic-level", setMicLevel);
    listen("live-transcript", (text) => say("live-caption", typeof text === "string" ? text : ""));
    listen("recording-stopping", () => setDictationState("stopping"));
    listen("recording-transcribing", (text) => {
      setDictationState("transcribing");
      say("dictation-note", typeof text === "string" ? text : "");
    });
    listen("recording-silence-timeout", (text) => say("dictation-note", typeof text === "string" ? text : ""));
    listen("recording-safety-stop", (text) => say("dictation-note", typeof text === "string" ? text : ""));
    listen("transcript", (payload) => {
      setDictationState("idle", "");
      say("live-caption", "");
      say("dictation-note", "");
      showTranscript(payload);
      // An entry no save wrote changes no history file, yet History lists it.
      if (payload && payload.history_id === null) scheduleHistoryReload();
    });
    // The error shows where dictation starts, with the way to a speech model when one is missing.
    listen("recording-error", (text) => {
      setDictationState("idle", "");
      say("dictation-error", typeof text === "string" ? text : "", "error");
      showTab("dictation");
    });
    listen("recording-cancelling", () => setDictationState("cancelling"));
    // The desktop gave the dictation shortcut keys, other keys, or none: Health's Shortcuts line
    // says which too, and follows while it is shown.
    listen("shortcut-changed", () => {
      loadShortcut();
      if (!$("tab-system").hidden) loadHealth();
    });
    listen("recording-cancelled", () => {
      setDictationState("idle", "Dictation cancelled.");
      say("live-caption", "");
    });
  }

  // ---------- Welcome and legal flow

  // Accepted terms are the record that counts: settings reset to their defaults forget the
  // onboarding, not the acceptance, and the welcome is not asked for again.
  function loadWelcome() {
    call("native_onboarding_complete")
      .then((complete) => {
        if (complete === true) {
          $("welcome").hidden = true;
          return null;
        }
        return call("legal_status").then((accepted) => {
          $("welcome").hidden = accepted === true;
          if (accepted === true) return call("complete_native_onboarding");
          return null;
        });
      })
      .catch(() => {});
  }

  function startOnboarding() {
    say("welcome-notice", "");
    $("welcome-start").disabled = true;
    call("legal_onboarding")
      .then((accepted) => {
        if (accepted !== true) {
          say("welcome-notice", "You can start again whenever you are ready.");
          return null;
        }
        return call("complete_native_onboarding").then(() => {
          $("welcome").hidden = true;
          showTab("models");
        });
      })
      .catch(failure("welcome-notice"))
      .finally(() => {
        $("welcome-start").disabled = false;
      });
  }

  const legal = { flow: null, index: 0, reached: new Set(), reviewed: new Set(), positions: new Map(), busy: false };
  const cancelTitles = { onboarding: "Exit setup", speech: "Cancel", cleanup: "Not now", library: "Done" };
  const agreeTexts = {
    onboarding: "I agree to the Terms.",
    cleanup: "I agree to the Light Cleanup Agreement, Gemma Terms and prohibited-use restrictions.",
  };

  function legalNeedsReview(flow) {
    return flow.mode === "onboarding" || flow.mode === "cleanup";
  }

  function showLegalFlow(flow) {
    if (!flow || typeof flow !== "object" || !Array.isArray(flow.documents)) {
      legal.flow = null;
      $("legal-flow").hidden = true;
      return;
    }
    const same = legal.flow && legal.flow.id === flow.id;
    legal.flow = flow;
    if (!same) {
      legal.index = 0;
      legal.reached = new Set();
      legal.reviewed = new Set();
      legal.positions = new Map();
      $("legal-text").textContent = "";
      $("legal-agree").checked = false;
      $("legal-adult").checked = false;
      say("legal-error", "");
    }
    $("legal-title").textContent = flow.title || "";
    $("legal-message").textContent = flow.message || "";
    $("legal-agree-row").hidden = flow.agreementRequired !== true;
    $("legal-agree-row").lastChild.textContent = " " + (agreeTexts[flow.mode] || "I agree to these documents.");
    $("legal-adult-row").hidden = flow.adultRequired !== true;
    $("legal-adult-row").lastChild.textContent =
      " I confirm I am at least 18, legally an adult where I live, and have capacity to agree.";
    $("legal-cancel").textContent = cancelTitles[flow.mode] || "Cancel";
    $("legal-cancel").hidden = flow.mode === "library";
    $("legal-confirm").textContent = flow.action || "Continue";
    $("legal-flow").hidden = false;
    showLegalDocument(Math.min(legal.index, Math.max(0, flow.documents.length - 1)));
    if (!same) $("legal-text").focus();
  }

  function renderLegalTabs() {
    const tabs = $("legal-documents");
    clear(tabs);
    if (legal.flow.documents.length < 2) tabs.setAttribute("data-single", "");
    else tabs.removeAttribute("data-single");
    legal.flow.documents.forEach((doc, i) => {
      const read = legal.reviewed.has(doc.key);
      const tab = button((doc.label || doc.title || "Document") + (read ? " ✓" : ""), () => showLegalDocument(i));
      if (i === legal.index) tab.setAttribute("aria-current", "true");
      tabs.appendChild(el("li", {}, [tab]));
    });
  }

  // Each document keeps its own reading position.
  function showLegalDocument(index) {
    const flow = legal.flow;
    const text = $("legal-text");
    const shown = flow.documents[legal.index];
    if (shown && !text.hidden) legal.positions.set(shown.key, text.scrollTop);
    legal.index = index;
    renderLegalTabs();
    const doc = flow.documents[index];
    text.textContent = doc ? doc.text || "" : "";
    text.scrollTop = doc ? legal.positions.get(doc.key) || 0 : 0;
    const meta = [];
    if (doc && doc.version) meta.push("Version " + doc.version);
    if (doc && doc.effectiveDate) meta.push("effective " + doc.effectiveDate);
    $("legal-meta").textContent = meta.join(", ");
    $("legal-open-url").hidden = !(doc && typeof doc.url === "string" && doc.url.startsWith("https://"));
    $("legal-save").hidden = !doc;
    checkLegalEnd();
    updateLegalControls();
  }

  // A document counts as read once its end has been on screen; a short one at once.
  function checkLegalEnd() {
    const flow = legal.flow;
    if (!flow) return;
    const doc = flow.documents[legal.index];
    if (!doc || legal.reached.has(doc.key)) return;
    const text = $("legal-text");
    if (text.scrollTop + text.clientHeight < text.scrollHeight - 2) return;
    legal.reached.add(doc.key);
    const flowID = flow.id;
    call("legal_review", { id: flow.id, key: doc.key, sha256: doc.sha256 })
      .then(() => {
        if (!legal.flow || legal.flow.id !== flowID) return;
        legal.reviewed.add(doc.key);
        renderLegalTabs();
        updateLegalControls();
      })
      .catch((error) => {
        legal.reached.delete(doc.key);
        failure("legal-error")(error);
      });
  }

  function updateLegalControls() {
    const flow = legal.flow;
    if (!flow) return;
    const total = flow.documents.length;
    const read = flow.documents.filter((doc) => legal.reviewed.has(doc.key)).length;
    let ready = !legal.busy;
    let status;
    if (flow.mode === "library") {
      status = "Read-only. Viewing a document does not record acceptance.";
    } else if (legalNeedsReview(flow)) {
      if (read < total) {
        ready = false;
        status = "Scroll to the end of each document to continue. " + read + " of " + total + " documents at end.";
      } else {
        status = "End reached for all required documents. " +
          (flow.agreementRequired ? "Choose whether to agree below." : "You can acknowledge and continue.");
      }
    } else {
      status = "Full notices are available here. " + (flow.action || "Continuing") + " records their presentation.";
    }
    if (flow.agreementRequired === true && !$("legal-agree").checked) ready = false;
    if (flow.adultRequired === true && !$("legal-adult").checked) ready = false;
    $("legal-progress").textContent = status;
    $("legal-confirm").disabled = !ready;
  }

  function completeLegal() {
    const flow = legal.flow;
    if (!flow || $("legal-confirm").disabled) return;
    legal.busy = true;
    updateLegalControls();
    say("legal-error", "");
    call("legal_complete", { id: flow.id, agree: $("legal-agree").checked, adult: $("legal-adult").checked })
      .catch((error) => {
        say("legal-error", "Your decision could not be saved. No download or enablement has started. Try again.\n" + error.message, "error");
      })
      .finally(() => {
        legal.busy = false;
        updateLegalControls();
      });
  }

  function cancelLegal() {
    const flow = legal.flow;
    if (!flow) return;
    call("legal_cancel", { id: flow.id }).catch(failure("legal-error"));
  }

  function saveLegalCopy() {
    const flow = legal.flow;
    const doc = flow && flow.documents[legal.index];
    if (!doc) return;
    say("legal-error", "");
    call("legal_save", { id: flow.id, key: doc.key }).catch(failure("legal-error"));
  }

  function openLegalURL() {
    const doc = legal.flow && legal.flow.documents[legal.index];
    if (doc && typeof doc.url === "string") call("open_url", { url: doc.url }).catch(failure("legal-error"));
  }

  // ---------- Models

  const busyWords = new Set(["downloading", "retrying", "validating", "cancelling", "checking"]);
  const statusWords = {
    idle: "Not downloaded",
    downloading: "Downloading",
    retrying: "Retrying",
    validating: "Checking the download",
    cancelling: "Cancelling",
    checking: "Checking",
    error: "Download failed",
    done: "Downloaded",
  };
  let modelPoll = null;
  let settingsCache = null;

  function modelProgress(status) {
    const word = status.download_status;
    let text = statusWords[word] || word || "";
    if ((word === "downloading" || word === "retrying") && typeof status.download_percent === "number")
      text += " " + status.download_percent + "%";
    if (typeof status.size_mb === "number" && status.size_mb > 0) text += " · " + status.size_mb + " MB";
    return text;
  }

  function progressBar(status) {
    const bar = el("div", { className: "progress" }, [el("div")]);
    const percent = typeof status.download_percent === "number" ? status.download_percent : 0;
    bar.firstChild.style.width = Math.max(0, Math.min(100, percent)) + "%";
    bar.hidden = !busyWords.has(status.download_status);
    return bar;
  }

  // Both kinds of model show a failure alike; other messages (what to download, a retry) are no error.
  function noticeClass(status) {
    return status.download_status === "error" ? "notice error" : "notice";
  }

  function downloadModel(id, notice) {
    say(notice, "");
    request("POST", "/models/download", { model_id: id })
      .then((status) => {
        if (status && status.cancelled === true) say(notice, "The download did not start.");
        loadModels();
      })
      .catch((error) => {
        failure(notice)(error);
        loadModels();
      });
  }

  function cancelDownload(id, notice) {
    request("DELETE", "/models/download/" + encodeURIComponent(id))
      .then(loadModels)
      .catch(failure(notice));
  }

  function renderSpeechModels(statuses) {
    const list = $("speech-models");
    clear(list);
    for (const status of statuses) {
      if (!status || typeof status.id !== "string") continue;
      const actions = el("div", { className: "actions" });
      const busy = busyWords.has(status.download_status);
      if (!status.downloaded && !busy)
        actions.appendChild(button("Download", () => downloadModel(status.id, "speech-models-notice"), "primary"));
      if (status.download_status === "downloading" || status.download_status === "validating")
        actions.appendChild(button("Cancel download", () => cancelDownload(status.id, "speech-models-notice")));
      if (!status.selected)
        actions.appendChild(button("Use this quality", () => putSettings({ selectedQualityID: status.id }, "speech-models-notice")));
      if (status.selected && status.downloaded)
        actions.appendChild(button("Remove from this computer", () => {
          call("remove_live_dictation").then(loadModels).catch(failure("speech-models-notice"));
        }, "danger"));
      // "In use" only once it can be: a chosen model still to download is "Chosen".
      const badge = status.selected ? (status.downloaded ? "In use" : "Chosen, not downloaded yet") : null;
      const title = el("h3", { text: status.label }, [badge ? el("span", { className: "badge", text: badge }) : null]);
      list.appendChild(el("li", { className: "model" }, [
        title,
        el("p", { className: "muted", text: [status.detail, status.languages].filter(Boolean).join(" · ") }),
        el("p", { text: modelProgress(status) + (status.runtime_state === "ready" ? " · Loaded" : "") }),
        progressBar(status),
        typeof status.message === "string" ? el("p", { className: noticeClass(status), text: status.message }) : null,
        status.speech_start_block_reason === "critical_memory"
          ? el("p", { className: "notice warning", text: "This computer is short of memory; dictation waits until more is free." })
          : null,
        actions,
      ]));
    }
  }

  function renderGrammarModels(statuses) {
    const list = $("grammar-models");
    clear(list);
    const select = $("setting-grammarModel");
    if (select) {
      const current = settingsCache ? settingsCache.grammarModel : select.value;
      clear(select);
      for (const status of statuses) select.appendChild(el("option", { text: status.label, attrs: { value: status.id } }));
      select.value = current;
    }
    if (statuses.length === 0) list.appendChild(el("li", { className: "muted", text: "No writing model is available." }));
    for (const status of statuses) {
      const actions = el("div", { className: "actions" });
      const busy = busyWords.has(status.download_status);
      if (!status.downloaded && !busy && status.can_download)
        actions.appendChild(button("Download", () => downloadModel(status.id, "grammar-models-notice"), "primary"));
      if (status.download_status === "downloading" || status.download_status === "retrying")
        actions.appendChild(button("Cancel download", () => cancelDownload(status.id, "grammar-models-notice")));
      list.appendChild(el("li", { className: "model" }, [
        el("h3", { text: status.label }),
        el("p", { text: modelProgress(status) + (status.worker_ready ? " · Loaded" : "") }),
        progressBar(status),
        el("p", { className: "muted", text: status.cleanup_enabled ? "Writing cleanup is on." : "Writing cleanup is off." }),
        typeof status.message === "string" ? el("p", { className: noticeClass(status), text: status.message }) : null,
        actions,
      ]));
    }
  }

  // No event reports download progress: while something moves, ask again.
  function scheduleModelPoll(statuses) {
    const moving = statuses.some((status) => status && busyWords.has(status.download_status));
    if (modelPoll) clearTimeout(modelPoll);
    modelPoll = moving ? setTimeout(loadModels, 1000) : null;
  }

  function loadModels() {
    Promise.all([
      request("GET", "/models/speech-status").then((statuses) => {
        const list = Array.isArray(statuses) ? statuses : [];
        renderSpeechModels(list);
        return list;
      }, (error) => {
        failure("speech-models-notice")(error);
        return [];
      }),
      request("GET", "/models/status").then((statuses) => {
        const list = (Array.isArray(statuses) ? statuses : []).filter((status) => status && status.kind === "grammar");
        renderGrammarModels(list);
        return list;
      }, (error) => {
        failure("grammar-models-notice")(error);
        return [];
      }),
    ]).then(([speech, grammar]) => scheduleModelPoll(speech.concat(grammar)));
  }

  // ---------- Settings

  const sounds = [["none", "None"], ["glass", "Glass"], ["tink", "Tink"], ["pop", "Pop"], ["ping", "Ping"], ["submarine", "Submarine"]];
  const settingRows = [
    { key: "dictationMode", label: "Dictation mode", options: [["final", "Transcribe when I stop"], ["live", "Live dictation"]] },
    { key: "liveTranscriptDisplay", label: "Live captions", options: [["off", "Off"], ["compact", "Compact"], ["expanded", "Expanded"]] },
    { key: "liveTranscriptPosition", label: "Caption position", options: [["top", "Top"], ["bottom", "Bottom"], ["widget", "In the recording widget"]] },
    { key: "inputDeviceName", label: "Microphone", devices: true },
    { key: "autoPaste", label: "Paste into the active application", toggle: true },
    { key: "keepClipboardCopy", label: "Keep a copy on the clipboard", toggle: true },
    { key: "appendTrailingSpace", label: "Add a space after each dictation", toggle: true },
    { key: "formatOutput", label: "Format into paragraphs", toggle: true },
    { key: "removeFillerWords", label: "Remove filler words", toggle: true },
    { key: "autoStopAfterSilence", label: "Stop after 30 seconds of silence", toggle: true },
    { key: "grammar", label: "Writing cleanup", toggle: true },
    { key: "grammarModel", label: "Writing model", options: [] },
    { key: "spellModeArmed", label: "Spell the next dictation letter by letter", toggle: true },
    { key: "vocabulary", label: "Personal vocabulary (comma separated)", textarea: true },
    { key: "cancelShortcut", label: "Cancel shortcut", picker: true },
    { key: "showRecordingWidget", label: "Show the recording widget", toggle: true },
    { key: "recordingWidgetStyle", label: "Widget style", options: [["waveform", "Waveform"], ["icon", "Icon"]] },
    { key: "recordingWidgetPosition", label: "Widget position", options: [["bottom", "Bottom"], ["top", "Top"]] },
    { key: "soundFeedbackStyle", label: "Sounds", options: [["off", "Off"], ["soft", "Soft"], ["classic", "Classic"]] },
    { key: "recordingStartSound", label: "Start sound", options: sounds, preview: true },
    { key: "recordingStopSound", label: "Stop sound", options: sounds, preview: true },
    { key: "recordingCancelSound", label: "Cancel sound", options: sounds, preview: true },
    { key: "recordingErrorSound", label: "Error sound", options: sounds, preview: true },
    { key: "automaticallyCleanHistory", label: "Trim history automatically", toggle: true },
    { key: "historyLimit", label: "Entries to keep", options: [["", "All"], ["100", "100"], ["500", "500"], ["1000", "1000"]], number: true },
    { key: "launchAtLogin", label: "Open Quendle when you log in", toggle: true },
    { key: "theme", label: "Appearance", options: [["system", "Like the system"], ["light", "Light"], ["dark", "Dark"]] },
    { key: "developerOptions", label: "Developer options", toggle: true },
  ];
  let devices = [];
  let appliedReplacements = null;

  // Each setting answers beside its own control: the card is long.
  function buildSettingsForm() {
    const form = $("settings-form");
    clear(form);
    for (const row of settingRows) {
      const id = "setting-" + row.key;
      const notice = "notice-" + row.key;
      const noticeNode = el("p", { className: "notice", attrs: { id: notice, role: "status" } });
      let control;
      if (row.toggle) {
        control = el("input", { type: "checkbox", attrs: { id } });
        control.addEventListener("change", () => putSettings({ [row.key]: control.checked }, notice));
        form.appendChild(el("label", { className: "check" }, [control, document.createTextNode(" " + row.label)]));
        form.appendChild(noticeNode);
        continue;
      }
      if (row.picker) {
        const picker = shortcutPicker(id, true);
        picker.addEventListener("change", clearSettingsNotices);
        const field = el("div", { className: "field" }, [el("span", { text: row.label }), picker,
          button("Set", setCancelShortcut)]);
        form.appendChild(field);
        form.appendChild(noticeNode);
        continue;
      }
      if (row.textarea || row.text) {
        control = el(row.textarea ? "textarea" : "input", { attrs: { id, spellcheck: "false" } });
        if (row.text) control.type = "text";
        control.addEventListener("change", () => putSettings({ [row.key]: control.value }, notice));
      } else {
        control = el("select", { attrs: { id } });
        for (const [value, label] of row.options || []) control.appendChild(el("option", { text: label, attrs: { value } }));
        control.addEventListener("change", () => {
          let patch;
          if (row.devices) patch = devicePatch(control.value);
          else if (row.number) patch = { [row.key]: control.value === "" ? null : Number(control.value) };
          else patch = { [row.key]: control.value };
          putSettings(patch, notice);
        });
      }
      const field = el("div", { className: "field" }, [el("label", { text: row.label, attrs: { for: id } }), control]);
      if (row.preview)
        field.appendChild(button("Play", () => call("preview_recording_sound", { soundID: control.value }).catch(failure(notice))));
      form.appendChild(field);
      form.appendChild(noticeNode);
    }
  }

  function devicePatch(value) {
    if (value === "") return { inputDevice: null };
    const device = devices.find((d) => String(d.index) === value);
    if (!device) return { inputDevice: null };
    return { inputDeviceName: device.name, inputDeviceUID: device.uid, inputDevice: device.index };
  }

  function renderDevices(list) {
    devices = Array.isArray(list) ? list.filter((d) => d && typeof d.name === "string") : [];
    const select = $("setting-inputDeviceName");
    if (!select) return;
    clear(select);
    select.appendChild(el("option", { text: "System default", attrs: { value: "" } }));
    for (const device of devices) {
      const label = device.name + (device.default ? " (system default)" : "") + (device.available === false ? " (unavailable)" : "");
      select.appendChild(el("option", { text: label, attrs: { value: String(device.index) } }));
    }
    if (settingsCache) applySettings(settingsCache);
  }

  function applySettings(settings) {
    if (!settings || typeof settings !== "object") return;
    settingsCache = settings;
    for (const row of settingRows) {
      const control = $("setting-" + row.key);
      if (!control) continue;
      if (row.picker) {
        if (typeof settings[row.key] === "string") setPicker(control, settings[row.key]);
        continue;
      }
      if (row.toggle) control.checked = settings[row.key] === true;
      else if (row.devices) {
        const chosen = devices.find((d) => d.index === settings.inputDevice);
        control.value = chosen ? String(chosen.index) : "";
      } else if (row.number) control.value = settings[row.key] === null ? "" : String(settings[row.key]);
      else if (row.key === "grammarModel" && ![...control.options].some((o) => o.value === settings.grammarModel))
        control.appendChild(el("option", { text: settings.grammarModel, attrs: { value: settings.grammarModel } }));
      if (!row.toggle && !row.devices && !row.number) control.value = settings[row.key] === undefined ? "" : settings[row.key];
    }
    const live = settings.selectedQualityID === "parakeet-tdt-0.6b-v2";
    for (const key of ["dictationMode", "liveTranscriptDisplay"]) {
      const control = $("setting-" + key);
      if (control) control.disabled = !live;
    }
    if (!shortcutEdited && settings.shortcut) setPicker($("shortcut-picker"), settings.shortcut);
    document.documentElement.dataset.theme = settings.theme || "system";
    // Unsaved edits of the replacements survive other settings' changes.
    const rules = Array.isArray(settings.wordReplacements) ? settings.wordReplacements : [];
    const shown = JSON.stringify(rules);
    if (shown !== appliedReplacements) {
      appliedReplacements = shown;
      renderReplacements(rules);
    }
  }

  // Only the answer to the latest change stands in Settings: an older "Saved." or refusal would
  // speak of a state that may have moved on since.
  function clearSettingsNotices() {
    for (const node of $("tab-settings").querySelectorAll(".notice")) say(node.id, "");
  }

  // Opening Settings shows what is in force, without answers to earlier changes or unsaved keys.
  function openSettings() {
    clearSettingsNotices();
    shortcutEdited = false;
    loadDevices();
    loadSettings().then(loadShortcut);
    loadModels();
  }

  // On a refusal the control goes back to the saved value, and says so beside it.
  function putSettings(patch, notice) {
    clearSettingsNotices();
    return request("PUT", "/settings", patch)
      .then((settings) => {
        applySettings(settings);
        say(notice, "Saved.");
        if ("selectedQualityID" in patch || "grammar" in patch || "grammarModel" in patch) loadModels();
        return settings;
      })
      .catch((error) => {
        const text = error && error.message ? error.message : String(error);
        say(notice, text + "\nThis setting was not changed.", "error");
        loadSettings();
        return null;
      });
  }

  function loadSettings() {
    return request("GET", "/settings").then(applySettings).catch(failure("settings-notice"));
  }

  function loadDevices() {
    request("GET", "/devices").then(renderDevices).catch(() => renderDevices([]));
  }

  function setShortcut() {
    clearSettingsNotices();
    const shortcut = pickedShortcut($("shortcut-picker"));
    if (!shortcut) {
      say("shortcut-notice", "Tick at least one of Ctrl, Alt, Shift and Super to go with the key.", "error");
      return;
    }
    call("set_shortcut", { shortcut })
      .then(() => {
        shortcutEdited = false;
        say("shortcut-notice", "Shortcut set to " + shortcutLabel(shortcut) + ".");
        // The application dropped its start-up notice of the shortcut it replaced.
        $("shortcut-recovery").hidden = true;
        loadShortcut();
      })
      .catch(refusedShortcut);
  }

  // A refused shortcut changed nothing: the picker goes back to the keys in force, and the
  // refusal says which they are.
  function refusedShortcut(error) {
    const text = error && error.message ? error.message : String(error);
    shortcutEdited = false;
    call("active_shortcut")
      .then((active) => {
        if (typeof active === "string" && active) {
          setPicker($("shortcut-picker"), active);
          say("shortcut-notice", text + "\nThe dictation shortcut is still " + shortcutLabel(active) + ".", "error");
        } else {
          if (settingsCache && settingsCache.shortcut) setPicker($("shortcut-picker"), settingsCache.shortcut);
          say("shortcut-notice", text + "\nNo dictation shortcut is registered.", "error");
        }
      })
      .catch(() => say("shortcut-notice", text, "error"));
  }

  function setCancelShortcut() {
    clearSettingsNotices();
    const shortcut = pickedShortcut($("setting-cancelShortcut"));
    if (!shortcut) {
      say("notice-cancelShortcut", "Tick at least one of Ctrl, Alt, Shift and Super to go with the key, or choose Esc alone.", "error");
      return;
    }
    putSettings({ cancelShortcut: shortcut }, "notice-cancelShortcut").then((settings) => {
      if (settings && settings.cancelShortcut === shortcut)
        say("notice-cancelShortcut", "Cancel shortcut set to " + shortcutLabel(shortcut) + ".");
    });
  }

  function replacementRow(rule) {
    const source = el("input", { type: "text", attrs: { "aria-label": "Spoken", placeholder: "Spoken" } });
    const replacement = el("input", { type: "text", attrs: { "aria-label": "Written", placeholder: "Written" } });
    source.value = rule.source || "";
    replacement.value = rule.replacement || "";
    const row = el("li", { className: "replacement" }, [source, el("span", { text: "→" }), replacement]);
    row.appendChild(button("Remove", () => row.remove()));
    if (typeof rule.id === "string") row.dataset.id = rule.id;
    return row;
  }

  function renderReplacements(rules) {
    const list = $("replacements");
    clear(list);
    for (const rule of rules) list.appendChild(replacementRow(rule));
  }

  function saveReplacements() {
    const rules = [];
    for (const row of $("replacements").children) {
      const inputs = row.querySelectorAll("input");
      const rule = { source: inputs[0].value, replacement: inputs[1].value };
      if (row.dataset.id) rule.id = row.dataset.id;
      if (rule.source.trim() || rule.replacement.trim()) rules.push(rule);
    }
    putSettings({ wordReplacements: rules }, "replacements-notice");
  }

  // ---------- History

  const history = { offset: 0, limit: 50, total: 0, timer: null };
  const unsavedHistoryText = "Not saved to History yet. Quendle will try again with your next dictation and when it quits.";

  // Spaces as %20: the application reads the query by RFC 3986, where "+" is no space.
  function historyQuery() {
    const parts = [];
    const q = $("history-search").value.trim();
    const application = $("history-app").value.trim();
    if (q) parts.push("q=" + encodeURIComponent(q));
    if (application) parts.push("application=" + encodeURIComponent(application));
    parts.push("limit=" + history.limit, "offset=" + history.offset);
    return parts.join("&");
  }

  function formatTime(timestamp) {
    const date = new Date(timestamp);
    return isNaN(date.getTime()) ? String(timestamp || "") : date.toLocaleString();
  }

  function historyItem(item) {
    const row = el("li", { className: "history-item", attrs: { "data-id": String(item.id) } });
    const icon = typeof item.application_icon === "string" && item.application_icon.startsWith("data:image/png;base64,")
      ? el("img", { className: "app-icon", attrs: { src: item.application_icon, alt: "" } })
      : null;
    const meta = [item.application, formatTime(item.timestamp)];
    if (item.manually_edited) meta.push("edited");
    row.appendChild(el("p", { className: "muted" }, [icon, document.createTextNode(meta.join(" · "))]));
    const text = el("p", { className: "transcript", text: item.transcript });
    row.appendChild(text);
    // Kept back by a full or failing disk: listed, but not in the history file yet.
    if (item.unsaved === true)
      row.appendChild(el("p", { className: "notice warning unsaved", text: unsavedHistoryText }));
    const notice = el("p", { className: "notice", attrs: { role: "status" } });
    const actions = el("div", { className: "actions" });
    actions.appendChild(button("Edit", () => editHistoryItem(row, item, notice)));
    actions.appendChild(button("Delete", () => {
      request("DELETE", "/history/" + encodeURIComponent(item.id))
        .then(() => loadHistory())
        .catch((error) => { notice.textContent = error.message; notice.classList.add("error"); });
    }, "danger"));
    row.appendChild(actions);
    row.appendChild(notice);
    return row;
  }

  function editHistoryItem(row, item, notice) {
    if (row.querySelector("textarea")) return;
    const editor = el("textarea", { attrs: { "aria-label": "Transcript" } });
    editor.value = item.transcript || "";
    const save = button("Save", () => {
      request("PUT", "/history/" + encodeURIComponent(item.id), { transcript: editor.value })
        .then(() => loadHistory())
        .catch((error) => { notice.textContent = error.message; notice.classList.add("error"); });
    }, "primary");
    const cancel = button("Cancel", () => loadHistory());
    row.insertBefore(el("div", { className: "editor" }, [editor, el("div", { className: "actions" }, [save, cancel])]), notice);
    editor.focus();
  }

  function loadHistory() {
    return request("GET", "/history?" + historyQuery())
      .then((payload) => {
        showHistoryRecovery(payload);
        const items = payload && Array.isArray(payload.items) ? payload.items : [];
        history.total = payload && typeof payload.total === "number" ? payload.total : items.length;
        if (items.length === 0 && history.offset > 0 && history.offset >= history.total) {
          history.offset = Math.max(0, history.offset - history.limit);
          return loadHistory();
        }
        const list = $("history-list");
        clear(list);
        for (const item of items) if (item && item.id) list.appendChild(historyItem(item));
        const first = items.length ? history.offset + 1 : 0;
        say("history-total", history.total === 0 ? "No dictations yet."
          : "Showing " + first + "–" + (history.offset + items.length) + " of " + history.total + ".");
        $("history-prev").disabled = history.offset === 0;
        $("history-next").disabled = history.offset + items.length >= history.total;
        say("history-notice", "");
        return null;
      })
      .catch(failure("history-notice"));
  }

  function loadStats() {
    request("GET", "/history/stats")
      .then((stats) => {
        if (!stats || typeof stats !== "object") return;
        const list = $("history-stats");
        clear(list);
        fact(list, "Dictations", stats.total);
        fact(list, "Words", stats.words);
        if (typeof stats.spoken_ms === "number") fact(list, "Time spoken", Math.round(stats.spoken_ms / 60000) + " min");
        if (typeof stats.avg_total_ms === "number") fact(list, "Average processing", stats.avg_total_ms + " ms");
        if (Array.isArray(stats.applications) && stats.applications.length)
          fact(list, "Applications", stats.applications.map((a) => a.name + " (" + a.count + ")").join(", "));
        say("stats-notice", "");
      })
      .catch(failure("stats-notice"));
    request("GET", "/history/insights")
      .then((insights) => {
        const list = $("history-insights");
        clear(list);
        if (!insights || typeof insights !== "object") return;
        fact(list, "Active days", insights.active_days);
        fact(list, "Best day", typeof insights.best_day_words === "number" ? insights.best_day_words + " words" : null);
        fact(list, "Busiest hour", typeof insights.peak_hour === "number" ? insights.peak_hour + ":00" : null);
      })
      .catch(() => clear($("history-insights")));
  }

  function scheduleHistoryReload() {
    if (history.timer) clearTimeout(history.timer);
    history.timer = setTimeout(() => {
      history.timer = null;
      loadHistory();
      loadStats();
      loadLastTranscript();
    }, 150);
  }

  function exportHistory() {
    say("export-notice", "");
    $("export-reveal").hidden = true;
    call("export_history", { fmt: $("export-format").value })
      .then((path) => {
        say("export-result", "Saved to " + path);
        $("export-reveal").dataset.path = path;
        $("export-reveal").hidden = false;
      })
      .catch(failure("export-notice"));
  }

  function reveal(buttonID, notice) {
    const path = $(buttonID).dataset.path;
    if (path) call("reveal_in_finder", { path }).catch(failure(notice));
  }

  function confirmClear(show) {
    $("history-clear").hidden = show;
    $("history-clear-confirm").hidden = !show;
    $("history-clear-keep").hidden = !show;
  }

  function clearHistory() {
    confirmClear(false);
    request("DELETE", "/history")
      .then(() => {
        history.offset = 0;
        say("export-notice", "History cleared.");
        scheduleHistoryReload();
      })
      .catch(failure("export-notice"));
  }

  // ---------- System

  const permissionWords = { granted: "Allowed", denied: "Not allowed", restricted: "Restricted", not_determined: "Not asked yet" };
  const permissions = {};
  const microphoneBlocked = "Quendle cannot use the microphone. Allow it in the microphone settings.";

  // On this desktop neither pasting nor the cancel shortcut is a right to grant: both work exactly
  // when the session's X server offers them, so the page says what they need instead of asking.
  const remoteControlRefused = "Not allowed: the desktop’s remote control was refused, ended or not answered yet. Dictated text stays on the clipboard.";

  function cancelShortcutText() {
    const kind = permissions.desktop && permissions.desktop.shortcuts;
    if (kind === "second-start")
      return "Through the desktop: bind a key to Quendle’s cancel command in the desktop’s keyboard settings (Settings, Shortcut, says how).";
    if (kind === "global-shortcuts-portal") return "Available: the desktop’s shortcut settings hold its keys.";
    if (permissions.cancelShortcut === undefined) return null;
    return permissions.cancelShortcut ? "Available" : "Not available: the cancel shortcut needs an X11 session.";
  }

  function renderPermissions() {
    const list = $("permissions");
    clear(list);
    fact(list, "Microphone", permissionWords[permissions.microphone] || permissions.microphone);
    // GNOME and KDE paste through the desktop's remote control, which the user allows in its dialog.
    const remoteControl = !!(permissions.desktop && permissions.desktop.paste_keystroke === "remote-desktop-portal");
    fact(list, "Paste into applications", permissions.autoPaste === undefined ? null : permissions.autoPaste ? "Available"
      : remoteControl ? remoteControlRefused
      : "Not available: pasting needs an X11 session whose X server offers the XTEST extension. Dictated text stays on the clipboard.");
    $("ask-remote-control").hidden = !remoteControl || permissions.autoPaste !== false;
    fact(list, "Cancel shortcut", cancelShortcutText());
    const blocked = permissions.microphone === "denied" || permissions.microphone === "restricted";
    if (blocked) say("dictation-error", microphoneBlocked, "error");
    else if ($("dictation-error").textContent === microphoneBlocked) say("dictation-error", "");
  }

  function loadPermissions() {
    call("microphone_settings_available")
      .then((available) => { $("open-microphone-settings").hidden = available !== true; })
      .catch(() => { $("open-microphone-settings").hidden = true; });
    call("microphone_permission_status").then((word) => { permissions.microphone = word; renderPermissions(); }).catch(failure("permissions-notice"));
    call("auto_paste_permission_status").then((status) => { permissions.autoPaste = !!(status && status.canAutoPaste); renderPermissions(); }).catch(failure("permissions-notice"));
    call("cancel_shortcut_permission_status").then((granted) => { permissions.cancelShortcut = granted === true; renderPermissions(); }).catch(failure("permissions-notice"));
    desktopFacts().then((facts) => { permissions.desktop = facts; renderPermissions(); });
  }

  // The application's health words, as a person reads them.
  function worded(words) {
    return (value) => words[value] || String(value);
  }
  // One member of an object in health, worded; nothing shown without it.
  function member(key, words) {
    return (object) => object && typeof object === "object" && typeof object[key] === "string" ? worded(words)(object[key]) : null;
  }
  const healthWords = {
    model_state: { ready: "Downloaded", validating: "Checking the download", downloading: "Downloading",
      error: "Download failed", idle: "Not downloaded" },
    speech_runtime_state: { ready: "Loaded", preparing: "Loading", failed: "Could not be loaded", unloaded: "Not loaded" },
    grammar_state: { disabled: "Writing cleanup is off", unavailable: "Not downloaded", ready: "Ready",
      downloading: "Downloading", error: "Download failed" },
    memory_pressure: { normal: "Normal", warning: "High", critical: "Critical" },
    session: { wayland: "Wayland", x11: "X11" },
    shortcuts: { x11: "X11 key grabs", "global-shortcuts-portal": "The desktop’s global shortcuts",
      "second-start": "The desktop’s keyboard settings run Quendle’s command" },
    clipboard: { "x11-selection": "X11 selections", "wlr-data-control": "Wayland data control" },
    paste: { xtest: "X11 XTEST", "virtual-keyboard": "Wayland virtual keyboard", "remote-desktop-portal": "The desktop’s remote desktop portal" },
    frontmost: { "x11-ewmh": "X11 active window", "wlr-foreign-toplevel": "Wayland toplevel list" },
  };
  // A percentage only while something downloads; the version is shown once, under Updates.
  const healthLabels = [
    ["model_state", "Speech model", worded(healthWords.model_state)],
    ["model_percent", "Speech model download", (v, h) => h.model_state === "downloading" ? v + "%" : null],
    ["speech_runtime_state", "Speech model in memory", worded(healthWords.speech_runtime_state)],
    ["grammar_state", "Writing model", worded(healthWords.grammar_state)],
    ["grammar_percent", "Writing model download", (v, h) => h.grammar_state === "downloading" ? v + "%" : null],
    ["microphone_status", "Microphone", (v, h) => v !== "" ? v : dictation.state === "idle" ? "Not recording" : null],
    ["mic_available", "Microphone found", yesNo],
    ["memory_pressure", "Memory pressure", worded(healthWords.memory_pressure)],
    ["resident_mb", "Quendle memory", (v) => v + " MB"],
    ["machine_memory_mb", "Memory of this computer", (v) => v + " MB"],
    ["cpu_percent", "Quendle processor use", (v) => v.toFixed(1) + "%"],
    ["speech_detector", "Speech detector", (v) => !v || typeof v !== "object" ? null
      : v.available === true ? "Installed" : [v.problem, v.action].filter((t) => typeof t === "string").join(" ")],
    ["desktop_facilities", "Desktop session", member("session", healthWords.session)],
    // With the reason where a portal that offers global shortcuts does not serve them, and what to
    // do where the desktop gave the dictation shortcut no key.
    ["desktop_facilities", "Shortcuts", (v) => {
      let text = member("shortcuts", healthWords.shortcuts)(v);
      if (text && typeof v.shortcuts_reason === "string") text += " (" + v.shortcuts_reason + ")";
      if (text && typeof v.shortcuts_unbound === "string" && v.shortcuts_unbound) text += ". " + v.shortcuts_unbound;
      return text;
    }],
    ["desktop_session", "Clipboard", member("clipboard", healthWords.clipboard)],
    ["desktop_session", "Paste key press", member("paste_keystroke", healthWords.paste)],
    ["desktop_session", "Frontmost application", member("frontmost_app", healthWords.frontmost)],
  ];

  // Without the voice-activity model every dictation fails: said where dictation starts, before
  // the user tries one.
  function showDetectorWarning(detector) {
    const missing = detector && typeof detector === "object" && detector.available === false;
    $("detector-warning").hidden = !missing;
    $("detector-warning").textContent = missing
      ? [detector.problem, detector.action].filter((t) => typeof t === "string").join(" ") : "";
  }

  function loadHealth() {
    request("GET", "/health")
      .then((health) => {
        if (!health || typeof health !== "object") return;
        const list = $("health");
        clear(list);
        for (const [key, label, format] of healthLabels) {
          if (health[key] === undefined || health[key] === null) continue;
          const shown = format ? format(health[key], health) : health[key];
          if (shown !== null) fact(list, label, shown);
        }
        if (health.recording === true && dictation.state === "idle") setDictationState("listening");
        showDetectorWarning(health.speech_detector);
        say("health-notice", "");
      })
      .catch(failure("health-notice"));
  }

  function renderUpdates(payload) {
    if (!payload || typeof payload !== "object") return;
    const list = $("updates");
    clear(list);
    fact(list, "Installed version", payload.current || "unknown");
    if (payload.configured !== true) fact(list, "Updates", "Not configured in this build");
    if (payload.available_version) fact(list, "Available", payload.available_version);
    if (payload.install_deferred) fact(list, "Install", "Waits until the current dictation finishes");
    $("update-automatic").checked = payload.automatic_checks === true;
    $("update-automatic").disabled = payload.configured !== true;
    $("update-check").disabled = payload.configured !== true || payload.can_check === false;
  }

  function loadUpdates() {
    call("update_status").then(renderUpdates).catch(failure("updates-notice"));
  }

  function loadSystem() {
    loadPermissions();
    loadHealth();
    loadUpdates();
  }

  // ---------- Start

  function wire() {
    for (const tab of document.querySelectorAll(".tab")) tab.addEventListener("click", () => showTab(tab.dataset.tab));
    $("toggle-listening").addEventListener("click", toggleListening);
    $("cancel-recording").addEventListener("click", () => call("cancel_recording").catch(failure("dictation-error")));
    $("welcome-start").addEventListener("click", startOnboarding);
    $("model-hint-open").addEventListener("click", () => showTab("models"));

    $("legal-text").addEventListener("scroll", checkLegalEnd);
    $("legal-agree").addEventListener("change", updateLegalControls);
    $("legal-adult").addEventListener("change", updateLegalControls);
    $("legal-confirm").addEventListener("click", completeLegal);
    $("legal-cancel").addEventListener("click", cancelLegal);
    $("legal-save").addEventListener("click", saveLegalCopy);
    $("legal-open-url").addEventListener("click", openLegalURL);
    window.addEventListener("resize", checkLegalEnd);
    document.addEventListener("keydown", (event) => {
      if (event.key === "Escape" && legal.flow && !$("legal-cancel").hidden) cancelLegal();
    });

    $("shortcut-picker").replaceWith(shortcutPicker("shortcut-picker", false));
    $("shortcut-picker").addEventListener("change", () => { shortcutEdited = true; clearSettingsNotices(); });
    $("shortcut-save").addEventListener("click", setShortcut);
    $("replacement-add").addEventListener("click", () => $("replacements").appendChild(replacementRow({})));
    $("replacements-save").addEventListener("click", saveReplacements);

    let searchTimer = null;
    for (const id of ["history-search", "history-app"])
      $(id).addEventListener("input", () => {
        if (searchTimer) clearTimeout(searchTimer);
        searchTimer = setTimeout(() => { history.offset = 0; loadHistory(); }, 250);
      });
    $("history-prev").addEventListener("click", () => { history.offset = Math.max(0, history.offset - history.limit); loadHistory(); });
    $("history-next").addEventListener("click", () => { history.offset += history.limit; loadHistory(); });
    $("export-history").addEventListener("click", exportHistory);
    $("export-reveal").addEventListener("click", () => reveal("export-reveal", "export-notice"));
    $("history-clear").addEventListener("click", () => confirmClear(true));
    $("history-clear-keep").addEventListener("click", () => confirmClear(false));
    $("history-clear-confirm").addEventListener("click", clearHistory);

    $("open-microphone-settings").addEventListener("click", () => call("open_microphone_settings").catch(failure("permissions-notice")));
    // The desktop shows its dialog again; its answer reaches the page when Quendle's window is active again.
    $("ask-remote-control").addEventListener("click", () => call("request_auto_paste_permission").catch(failure("permissions-notice")));
    $("health-refresh").addEventListener("click", loadHealth);
    $("update-automatic").addEventListener("change", () => {
      call("set_automatic_update_checks", { enabled: $("update-automatic").checked }).then(renderUpdates).catch((error) => {
        failure("updates-notice")(error);
        loadUpdates();
      });
    });
    $("update-check").addEventListener("click", () => {
      say("updates-notice", "");
      call("check_for_updates").catch(failure("updates-notice"));
    });
    $("write-diagnostics").addEventListener("click", () => {
      say("diagnostics-notice", "");
      call("write_diagnostics")
        .then((path) => {
          say("diagnostics-result", "Saved to " + path);
          $("diagnostics-reveal").dataset.path = path;
          $("diagnostics-reveal").hidden = false;
        })
        .catch(failure("diagnostics-notice"));
    });
    $("diagnostics-reveal").addEventListener("click", () => reveal("diagnostics-reveal", "diagnostics-notice"));
    $("open-support-logs").addEventListener("click", () => call("open_support_logs").catch(failure("diagnostics-notice")));
    $("clear-support-logs").addEventListener("click", () => {
      call("clear_support_logs").then(() => say("diagnostics-notice", "Support logs cleared.")).catch(failure("diagnostics-notice"));
    });
    $("legal-library").addEventListener("click", () => call("legal_library").catch(failure("legal-notice")));
  }

  function subscribe() {
    listenForDictation();
    listen("legal-flow", (flow) => {
      showLegalFlow(flow);
      // A flow that ended may have recorded the terms (a model download asks for them too): the
      // welcome follows at once, not at the next load.
      if (!flow && !$("welcome").hidden) loadWelcome();
    });
    listen("microphone-permission", (word) => { permissions.microphone = word; renderPermissions(); });
    listen("auto-paste-permission", (status) => { permissions.autoPaste = !!(status && status.canAutoPaste); renderPermissions(); });
    listen("input-devices-changed", renderDevices);
    listen("history-changed", scheduleHistoryReload);
    listen("update-status", renderUpdates);
  }

  function start() {
    wire();
    buildSettingsForm();
    setDictationState("idle", "");
    if (!api) {
      $("bridge-missing").hidden = false;
      return;
    }
    subscribe();
    tabLoaders.models = loadModels;
    tabLoaders.dictation = loadModelHint;
    tabLoaders.history = () => { loadHistory(); loadStats(); };
    tabLoaders.system = loadSystem;
    tabLoaders.settings = openSettings;

    call("legal_flow_status").then(showLegalFlow).catch(() => {});
    loadWelcome();
    loadShortcut();
    loadShortcutRecovery();
    loadLastTranscript();
    loadModelHint();
    call("user_display_name")
      .then((name) => say("greeting", typeof name === "string" && name ? "Hello, " + name + "." : ""))
      .catch(() => {});
    loadSettings();
    loadDevices();
    loadHealth();
    loadPermissions();
    request("POST", "/models/prepare").catch(() => {});
    window.addEventListener("pagehide", () => { for (const unsubscribe of unsubscribers.splice(0)) unsubscribe(); });
  }

  start();
})();
