// The bank-sync page follows an active supervised run: it asks for the run's status every two
// seconds, shows it, and reloads the page once the run has left the active states.
(function () {
  const panel = document.getElementById("active-run");
  if (!panel) return;
  const address = panel.getAttribute("data-status-url");
  const active = ["launching", "awaiting_user", "recording", "replaying", "finishing", "cancel_requested"];
  const show = function (selector, value) {
    const target = panel.querySelector(selector);
    if (target) target.textContent = String(value);
  };
  const poll = function () {
    fetch(address, { headers: { Accept: "application/json" }, cache: "no-store" })
      .then(function (response) { return response.ok ? response.json() : null; })
      .then(function (run) {
        if (!run) return;
        show(".bank-run-status", run.status);
        show(".bank-run-message", run.message);
        show(".bank-run-actions", run.action_count);
        if (active.indexOf(run.status) === -1) {
          window.location.reload();
          return;
        }
        window.setTimeout(poll, 2000);
      })
      .catch(function () { window.setTimeout(poll, 5000); });
  };
  window.setTimeout(poll, 2000);
})();
