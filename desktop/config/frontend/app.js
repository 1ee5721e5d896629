// The stand-in application: the boot gate, the close handshake, deep-link
// draining and the session line, over the shell's page bridge.
"use strict";
(() => {
  const bridge = window.__SHELL_BRIDGE__;
  if (!bridge) return; // an ordinary browser: no desktop commands
  const invoke = bridge.invoke;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const $ = (id) => document.getElementById(id);

  // Boot gate: the start-up screen stays until the controller serves.
  let bootState = "booting";
  let bootEvent = false;
  const showBoot = (status) => {
    bootState = status && status.state ? status.state : bootState;
    $("retry").hidden = bootState !== "failed";
    if (bootState === "serving") {
      $("gate").hidden = true;
      $("app").hidden = false;
    } else if (bootState === "failed") {
      $("gate-text").textContent = status.failureDetail || "The library could not start.";
    } else {
      $("gate-text").textContent =
        status && status.phase === "converting" ? "Updating your library\u2026" : "Starting\u2026";
    }
  };
  const poll = async () => {
    while (bootState === "booting" && !bootEvent) {
      try {
        showBoot(await invoke("controller_boot_status"));
      } catch {
        // a failed poll keeps the last state
      }
      if (bootState !== "booting") return;
      await sleep(1000);
    }
  };
  bridge.listen("controller-boot-status", (e) => {
    bootEvent = true;
    showBoot(e.payload);
  });
  $("retry").addEventListener("click", async () => {
    await invoke("controller_retry_start").catch(() => {});
    bootEvent = false;
    showBoot({ state: "booting" });
    poll();
  });
  poll();

  // Close handshake: acknowledge at once, then decide. Nothing here holds
  // the window open, so the answer is to proceed.
  bridge.listen("rovuvirod://close-requested", async (e) => {
    const requestId = e.payload && e.payload.requestId;
    await invoke("close_request_ack", { requestId }).catch(() => {});
    await invoke("close_decision", { requestId, proceed: true }).catch(() => {});
  });
  invoke("close_handler_ready").catch(() => {});
  addEventListener("pagehide", () => invoke("close_handler_gone").catch(() => {}));

  // Deep links: take pending links one by one until none is left.
  let draining = false;
  const drain = async () => {
    if (draining) return;
    draining = true;
    try {
      for (;;) {
        const link = await invoke("deep_link_take_pending");
        if (link == null) break;
        if (link.kind === "library") location.assign("/app/library" + (link.query ? "?" + link.query : ""));
        else if (link.projectId) location.assign("/app/project?projectId=" + encodeURIComponent(link.projectId));
      }
    } catch {
      // the next event drains again
    } finally {
      draining = false;
    }
  };
  bridge.listen("deep-link://pending", drain);
  drain();

  // Session line.
  const showSession = (s) => {
    $("session").textContent =
      s && s.status === "signed_in" ? "Signed in" + (s.user && s.user.email ? " as " + s.user.email : "") : "Signed out";
  };
  invoke("session_get").then(showSession, () => showSession(null));
  bridge.listen("session://changed", (e) => showSession(e.payload));

  // Window controls of the page-drawn title bar.
  for (const b of document.querySelectorAll("[data-window]"))
    b.addEventListener("click", () => invoke("plugin:window|" + b.dataset.window).catch(() => {}));
})();
