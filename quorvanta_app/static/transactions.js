// Transactions list and split editor: select-all for bulk categorisation, and a running total
// of the split parts. Both pages work without it.
(function () {
  "use strict";

  const selectAll = document.querySelector(".tx-select-all");
  if (selectAll) {
    selectAll.addEventListener("change", function () {
      document.querySelectorAll(".tx-select").forEach(function (box) {
        box.checked = selectAll.checked;
      });
    });
  }

  const island = document.getElementById("split-data");
  const form = document.querySelector(".split-form");
  if (!island || !form) return;
  const data = JSON.parse(island.textContent);
  const target = Math.abs(data.amount_cents);
  const status = form.querySelector(".split-status");
  const rows = form.querySelector(".split-rows");
  const add = form.querySelector(".split-add");

  // Typed amounts are read as whole cents from their text, never through floating point sums.
  function cents(text) {
    const match = /^\s*\$?\s*(\d[\d,]*)?(?:\.(\d{0,2}))?\s*$/.exec(text.replace(/^-/, ""));
    if (!match || (match[1] === undefined && match[2] === undefined)) return null;
    const whole = parseInt((match[1] || "0").replace(/,/g, ""), 10);
    const fraction = parseInt(((match[2] || "") + "00").slice(0, 2), 10);
    return whole * 100 + fraction;
  }

  function dollars(value) {
    const sign = value < 0 ? "-" : "+";
    const magnitude = Math.abs(value);
    return sign + Math.floor(magnitude / 100) + "." + String(magnitude % 100).padStart(2, "0");
  }

  function update() {
    let total = 0;
    let unreadable = false;
    form.querySelectorAll(".split-amount").forEach(function (input) {
      if (input.value.trim() === "") return;
      const value = cents(input.value);
      if (value === null) unreadable = true;
      else total += value;
    });
    if (unreadable) {
      status.textContent = "One of the amounts is not a dollar amount.";
    } else if (total === target) {
      status.textContent = "The parts add up to the transaction.";
    } else {
      status.textContent = "Still to allocate: " + dollars(target - total);
    }
  }

  form.addEventListener("input", update);
  if (add) {
    add.hidden = false;
    add.addEventListener("click", function () {
      const last = rows.lastElementChild;
      const copy = last.cloneNode(true);
      copy.querySelectorAll("input").forEach(function (input) {
        if (input.type !== "hidden") input.value = "";
      });
      copy.querySelectorAll("select").forEach(function (select) { select.selectedIndex = 0; });
      rows.appendChild(copy);
    });
  }
  update();
})();
