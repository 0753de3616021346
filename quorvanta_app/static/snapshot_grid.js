// The overview's snapshot grid: each cell saves itself as JSON when it changes, and shows what
// the server stored or why it refused. The month form below the grid works without it.
(function () {
  "use strict";
  const status = document.querySelector(".snapshot-status");
  const token = document.querySelector('meta[name="csrf-token"]');
  if (!status || !token) return;

  function cents(value) {
    if (value === null || value === undefined) return "";
    const sign = value < 0 ? "-" : "";
    const magnitude = Math.abs(value);
    return sign + Math.floor(magnitude / 100) + "." + String(magnitude % 100).padStart(2, "0");
  }

  async function save(form) {
    const input = form.querySelector('input[name="value"]');
    const body = { value: input.value };
    const field = form.querySelector('input[name="field"]');
    const account = form.querySelector('input[name="account_id"]');
    if (field) body.field = field.value;
    if (account) body.account_id = Number(account.value);
    input.setAttribute("aria-busy", "true");
    try {
      const response = await fetch(form.action, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-CSRF-Token": token.content },
        body: JSON.stringify(body),
        credentials: "same-origin",
      });
      const answer = await response.json();
      if (answer.ok) {
        input.value = cents(answer.value_cents);
        input.defaultValue = input.value;
        input.classList.remove("snapshot-refused");
        status.textContent = "Saved " + input.getAttribute("aria-label") + ".";
      } else {
        input.classList.add("snapshot-refused");
        status.textContent = answer.error;
      }
    } catch (error) {
      input.classList.add("snapshot-refused");
      status.textContent = "The cell could not be saved; check the connection and try again.";
    } finally {
      input.removeAttribute("aria-busy");
    }
  }

  // Enter fires both the change and the submit; a value already on its way is not sent again.
  document.querySelectorAll("form.snapshot-cell").forEach(function (form) {
    const input = form.querySelector('input[name="value"]');
    let sending = null;
    function changed() {
      if (input.value === input.defaultValue || input.value === sending) return;
      sending = input.value;
      save(form).finally(function () { sending = null; });
    }
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      changed();
    });
    input.addEventListener("change", changed);
  });
})();
