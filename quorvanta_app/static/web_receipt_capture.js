// The website receipt capture page: posts the poll action every second and a half while the
// capture is still watching, shows each answer, and stops at a final state.
(function () {
  "use strict";
  const card = document.querySelector(".web-capture");
  const token = document.querySelector('meta[name="csrf-token"]');
  if (!card || !token) return;
  const active = ["armed", "waiting", "importing"];
  if (active.indexOf(card.dataset.status) < 0) return;
  const badge = card.querySelector(".web-capture-status .status");
  const message = card.querySelector(".web-capture-message");
  const links = card.querySelector(".web-capture-links");
  const INTERVAL_MS = 1500;

  function link(href, label) {
    const a = document.createElement("a");
    a.href = href;
    a.textContent = label;
    return a;
  }

  function show(answer) {
    badge.textContent = answer.status;
    badge.className = "status status-" + answer.status;
    message.textContent = answer.message || "";
    card.dataset.status = answer.status;
    links.replaceChildren();
    if (answer.receipt_url) links.append(link(answer.receipt_url, "Open the receipt"));
    if (answer.analyze_url) {
      const form = document.createElement("form");
      form.method = "post";
      form.action = answer.analyze_url;
      form.className = "inline";
      const field = document.createElement("input");
      field.type = "hidden";
      field.name = "csrf_token";
      field.value = token.content;
      const button = document.createElement("button");
      button.type = "submit";
      button.textContent = "Analyze this receipt";
      form.append(field, button);
      links.append(" ", form);
    }
    if (active.indexOf(answer.status) < 0) {
      // The watch is over: its instructions and its cancel button no longer apply.
      card.querySelectorAll(".web-capture-steps, .web-capture-watch").forEach(function (e) {
        e.remove();
      });
      card.querySelectorAll("form").forEach(function (f) {
        if (f.action.endsWith("/cancel")) f.remove();
      });
    }
  }

  async function poll() {
    try {
      const response = await fetch(card.dataset.pollUrl, {
        method: "POST",
        headers: { "X-CSRF-Token": token.content, Accept: "application/json" },
        credentials: "same-origin",
      });
      const answer = await response.json();
      show(answer);
      if (active.indexOf(answer.status) >= 0) setTimeout(poll, INTERVAL_MS);
    } catch (error) {
      message.textContent = "The capture could not be checked; retrying.";
      setTimeout(poll, INTERVAL_MS * 2);
    }
  }

  setTimeout(poll, 300);
})();
