// The retirement calculator: savings grow at the return less fees while contributions (and,
// once the mortgage is paid off, its payment) go in; in retirement the spending, grown by
// inflation and grossed up for tax, comes out, less the funded share of Social Security from
// the claim age. The starting values are the ledger's; the scenario is saved through the
// planning-state interface.
(function () {
  "use strict";
  const planning = window.QuorvantaPlanning;
  const form = document.getElementById("retirement-form");
  if (!planning || !form) return;

  const record = planning.island("retirement-defaults");
  // The calculator's fields take the ledger's values; fields the page does not show stay out.
  const defaults = {};
  form.querySelectorAll("[data-field]").forEach(function (input) {
    const name = input.dataset.field;
    if (Object.prototype.hasOwnProperty.call(record, name)) defaults[name] = record[name];
  });
  const valuationYear = Number(record.valuationYear) || new Date().getFullYear();

  function number(value, fallback) {
    const parsed = Number(value);
    return Number.isFinite(parsed) ? parsed : fallback;
  }

  /*
  ** The share of scheduled Social Security benefits paid in the claim year: all of it before
  ** 2032, then 78% falling by 16 points over 68 years to 62% from 2100 on, to one decimal.
  */
  function fundingPercent(claimYear) {
    if (claimYear < 2032) return 100;
    return Math.round((78 - ((Math.min(claimYear, 2100) - 2032) * 16) / 68) * 10) / 10;
  }

  function compute(values) {
    const currentAge = Math.round(number(values.currentAge, 30));
    const retirementAge = Math.max(currentAge, Math.round(number(values.retirementAge, 65)));
    const endAge = Math.max(retirementAge, Math.round(number(values.retirementEndAge, 95)));
    const fees = number(values.annualFees, 0) / 100;
    const growth = number(values.annualReturn, 0) / 100 - fees;
    const retiredGrowth = number(values.retirementAnnualReturn, 0) / 100 - fees;
    const inflation = number(values.inflation, 0) / 100;
    const taxRate = Math.min(0.95, Math.max(0, number(values.effectiveTaxRate, 0) / 100));
    const spending = Math.max(0, number(values.annualRetirementSpending, 0));
    const contribution = Math.max(0, number(values.annualContribution, 0));
    const claimAge = Math.round(number(values.socialSecurityClaimAge, 67));
    const claimYear = valuationYear + claimAge - currentAge;
    const funding = fundingPercent(claimYear);
    const benefit = values.includeSocialSecurity ? Math.max(0, number(values.socialSecurityMonthlyFRA, 0)) * 12 * (funding / 100) : 0;
    const redirect = values.redirectMortgage ? Math.max(0, number(values.mortgageMonthlyRedirect, 0)) * 12 : 0;
    const redirectAge = number(values.mortgageRedirectAge, Infinity);

    let balance = Math.max(0, number(values.startingBalance, 0));
    if (values.includeHysa) balance += Math.max(0, number(values.hysaBalance, 0));
    const labels = [String(currentAge)];
    const savings = [balance];
    const withdrawals = [0];
    let atRetirement = currentAge === retirementAge ? balance : null;
    let runsOutAt = null;
    for (let age = currentAge + 1; age <= endAge; age += 1) {
      const prices = Math.pow(1 + inflation, age - currentAge);
      let withdrawn = 0;
      if (age <= retirementAge) {
        balance = balance * (1 + growth) + contribution + (age > redirectAge ? redirect : 0);
      } else {
        const income = age >= claimAge ? benefit * prices : 0;
        const need = Math.max(0, (spending * prices - income) / (1 - taxRate));
        const available = Math.max(0, balance * (1 + retiredGrowth));
        withdrawn = Math.min(need, available);
        if (need > available && runsOutAt === null) runsOutAt = age;
        balance = available - withdrawn;
      }
      if (age === retirementAge) atRetirement = balance;
      labels.push(String(age));
      savings.push(balance);
      withdrawals.push(withdrawn);
    }

    const withdrawalRate = number(values.withdrawalRate, 4);
    const target = withdrawalRate > 0
      ? (spending * Math.pow(1 + inflation, retirementAge - currentAge)) / (withdrawalRate / 100)
      : 0;
    document.getElementById("result-at-retirement").textContent = planning.dollars(atRetirement || 0);
    document.getElementById("result-target").textContent = planning.dollars(target);
    document.getElementById("result-lasts").textContent = runsOutAt === null
      ? "Through age " + endAge
      : "Until age " + (runsOutAt - 1);
    document.getElementById("result-funding").textContent = funding.toFixed(1) + "%";
    document.getElementById("result-claim-year").textContent = String(claimYear);
    planning.drawChart(document.getElementById("retirement-chart"), document.getElementById("retirement-table"), labels, [
      { name: "Savings", css: "line-a", points: savings },
      { name: "Withdrawn", css: "line-b", points: withdrawals },
    ], planning.dollars);
  }

  planning.bindScenario({
    form: form,
    status: document.getElementById("retirement-status"),
    key: "retirement-scenario",
    defaults: defaults,
    compute: compute,
  });
})();
