// The decision lab: a monthly amount divided between Roth savings, extra mortgage principal,
// high-yield savings and one debt, and where each leaves the household after the period. The
// mortgage's payoff is counted month by month the way the server counts it: interest is the
// balance times the rate over 1200, a scheduled payment not above it never pays off (1200
// months), else the balance falls by the payment less interest plus the extra principal. The
// plan is saved through the planning-state interface.
(function () {
  "use strict";
  const planning = window.QuorvantaPlanning;
  const form = document.getElementById("decision-lab-form");
  if (!planning || !form) return;

  const record = planning.island("decision-lab-defaults");
  const mortgage = record.mortgage || {};
  const hysa = record.hysa || {};
  const emergency = record.emergency || {};
  const debts = Array.isArray(record.debts) ? record.debts : [];

  function debtById(id) {
    return debts.find(function (debt) { return String(debt.id) === String(id); }) || null;
  }

  const selected = debtById(record.selectedDebtId);
  const DEFAULTS = {
    monthlyAvailable: record.monthlyAvailable,
    rothMonthly: record.rothMonthly,
    mortgageMonthly: record.mortgageMonthly,
    hysaMonthly: record.hysaMonthly,
    debtMonthly: record.debtMonthly,
    horizonYears: record.horizonYears,
    retirementReturn: record.retirementReturn,
    hysaRate: record.hysaRate,
    hysaBalance: hysa.balance,
    mortgageBalance: mortgage.balance,
    mortgageRate: mortgage.rate,
    mortgagePayment: mortgage.payment,
    mortgageEscrow: mortgage.escrow,
    mortgageCurrentExtra: mortgage.currentExtra,
    selectedDebtId: selected ? String(selected.id) : "",
    debtBalance: selected ? selected.balance : 0,
    debtRate: record.debtRate,
  };

  function number(value, fallback) {
    const parsed = Number(value);
    return Number.isFinite(parsed) ? parsed : fallback;
  }

  // Months until the balance is at most half a cent, at most 1200.
  function payoffMonths(balance, annualRate, scheduled, extra) {
    let left = balance;
    let months = 0;
    while (left > 0.005 && months < 1200) {
      const interest = (left * annualRate) / 1200;
      if (scheduled <= interest) return 1200;
      left = Math.max(0, left - (scheduled - interest + extra));
      months += 1;
    }
    return months;
  }

  // The balances at the end of each month, and the interest paid, of an amortising balance.
  function amortise(balance, annualRate, payment, months) {
    const balances = [];
    let left = balance;
    let interestPaid = 0;
    for (let month = 0; month < months; month += 1) {
      const interest = (left * annualRate) / 1200;
      const paid = Math.min(left + interest, payment);
      interestPaid += left > 0 ? interest : 0;
      left = Math.max(0, left + interest - paid);
      balances.push(left);
    }
    return { balances: balances, interest: interestPaid };
  }

  // The balances at the end of each month of savings growing monthly with a deposit.
  function grow(start, annualRate, deposit, months) {
    const balances = [];
    let amount = start;
    for (let month = 0; month < months; month += 1) {
      amount = amount * (1 + annualRate / 1200) + deposit;
      balances.push(amount);
    }
    return balances;
  }

  function months(count) {
    if (count >= 1200) return "Not at this payment";
    if (count === 0) return "Paid off";
    const years = Math.floor(count / 12);
    const rest = count % 12;
    return count + " months (" + years + " yr " + rest + " mo)";
  }

  function compute(values) {
    const available = Math.max(0, number(values.monthlyAvailable, 0));
    const roth = Math.max(0, number(values.rothMonthly, 0));
    const toMortgage = Math.max(0, number(values.mortgageMonthly, 0));
    const toHysa = Math.max(0, number(values.hysaMonthly, 0));
    const toDebt = Math.max(0, number(values.debtMonthly, 0));
    const horizonMonths = Math.max(1, Math.round(number(values.horizonYears, 5))) * 12;
    const left = available - roth - toMortgage - toHysa - toDebt;
    document.getElementById("result-unallocated").textContent = left < 0
      ? "The plan gives out " + planning.cents(-left) + " more than is available each month."
      : planning.cents(left) + " of " + planning.cents(available) + " a month is not assigned.";

    const rothBalances = grow(0, number(values.retirementReturn, 0), roth, horizonMonths);
    const hysaBalances = grow(Math.max(0, number(values.hysaBalance, 0)), number(values.hysaRate, 0), toHysa, horizonMonths);

    const balance = Math.max(0, number(values.mortgageBalance, 0));
    const rate = Math.max(0, number(values.mortgageRate, 0));
    const scheduled = Math.max(0, number(values.mortgagePayment, 0) - number(values.mortgageEscrow, 0));
    const currentExtra = Math.max(0, number(values.mortgageCurrentExtra, 0));
    const withExtra = payoffMonths(balance, rate, scheduled, currentExtra + toMortgage);
    const without = payoffMonths(balance, rate, scheduled, currentExtra);
    const lifetime = Math.max(withExtra, without, horizonMonths);
    const planned = amortise(balance, rate, scheduled + currentExtra + toMortgage, Math.min(lifetime, 1200));
    const baseline = amortise(balance, rate, scheduled + currentExtra, Math.min(lifetime, 1200));
    document.getElementById("result-payoff").textContent = balance > 0 ? months(withExtra) : "No mortgage";
    document.getElementById("result-sooner").textContent = balance > 0 && withExtra < 1200 && without < 1200
      ? (without - withExtra) + " months"
      : "—";
    document.getElementById("result-interest-saved").textContent = balance > 0 && scheduled > 0
      ? planning.cents(Math.max(0, baseline.interest - planned.interest))
      : "—";

    const debtBalance = Math.max(0, number(values.debtBalance, 0));
    const debtRate = Math.max(0, number(values.debtRate, 0));
    const debtMonths = payoffMonths(debtBalance, debtRate, toDebt, 0);
    const debtPath = amortise(debtBalance, debtRate, toDebt, horizonMonths);
    document.getElementById("result-debt-payoff").textContent = debtBalance > 0 ? months(debtMonths) : "No debt balance";

    document.getElementById("result-roth").textContent = planning.cents(rothBalances[horizonMonths - 1]);
    document.getElementById("result-hysa").textContent = planning.cents(hysaBalances[horizonMonths - 1]);
    const essential = number(emergency.monthlyEssential, 0);
    document.getElementById("result-runway").textContent = essential > 0
      ? ((number(emergency.unreserved, 0) + toHysa * horizonMonths) / essential).toFixed(1) + " months after the period"
      : "Not measured yet";

    const labels = ["Now"];
    const series = [
      { name: "Roth savings", css: "line-a", points: [0] },
      { name: "High-yield savings", css: "line-c", points: [Math.max(0, number(values.hysaBalance, 0))] },
      { name: "Mortgage balance", css: "line-b", points: [balance] },
      { name: "Debt balance", css: "line-d", points: [debtBalance] },
    ];
    for (let year = 1; year * 12 <= horizonMonths; year += 1) {
      const at = year * 12 - 1;
      labels.push("Year " + year);
      series[0].points.push(rothBalances[at]);
      series[1].points.push(hysaBalances[at]);
      series[2].points.push(planned.balances[at]);
      series[3].points.push(debtPath.balances[at]);
    }
    planning.drawChart(document.getElementById("decision-lab-chart"), document.getElementById("decision-lab-table"), labels, series, planning.dollars);
  }

  // Choosing another debt starts from that debt's balance.
  const choice = document.getElementById("lab-debt-choice");
  choice.addEventListener("input", function () {
    const debt = debtById(choice.value);
    document.getElementById("lab-debt-balance").value = debt ? String(debt.balance) : "0";
  });

  planning.bindScenario({
    form: form,
    status: document.getElementById("decision-lab-status"),
    key: "decision-lab",
    defaults: DEFAULTS,
    compute: compute,
  });
})();
