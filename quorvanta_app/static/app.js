// Small progressive enhancements shared by every page. Pages work without it.
(function () {
  "use strict";
  const toggle = document.querySelector(".nav-toggle");
  const nav = document.getElementById("site-nav");
  if (toggle && nav) {
    toggle.addEventListener("click", function () {
      const open = nav.classList.toggle("open");
      toggle.setAttribute("aria-expanded", open ? "true" : "false");
    });
  }
  // The quality inbox link carries the number of open review cards, read afresh on every page.
  const inboxLink = nav && nav.querySelector('a[href="/quality"]');
  if (inboxLink && window.fetch) {
    fetch("/quality/count", { cache: "no-store", credentials: "same-origin" })
      .then(function (response) { return response.ok ? response.json() : null; })
      .then(function (body) {
        if (!body || typeof body.count !== "number") return;
        const badge = document.createElement("span");
        badge.className = "nav-count";
        badge.textContent = String(body.count);
        badge.setAttribute("aria-label", body.count + " open review items");
        inboxLink.appendChild(document.createTextNode(" "));
        inboxLink.appendChild(badge);
      })
      .catch(function () { /* the link works without its count */ });
  }
  // Buttons that ask before a destructive action carry data-confirm.
  document.addEventListener("submit", function (event) {
    const button = event.submitter;
    const question = button && button.getAttribute("data-confirm");
    if (question && !window.confirm(question)) event.preventDefault();
  });
})();
