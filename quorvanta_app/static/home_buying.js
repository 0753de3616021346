// The home-buying calculator: the monthly cost of a home (principal and interest by the usual
// level-payment formula, taxes, insurance, HOA dues and mortgage insurance while less than 20%
// is put down), the cash needed at closing, and the equity year by year. The scenario and the
// checklist are saved through the planning-state interface.
(function () {
  "use strict";
  const planning = window.QuorvantaPlanning;
  const form = document.getElementById("home-buying-form");
  if (!planning || !form) return;

  const DEFAULTS = {
    homePrice: 400000,
    downPaymentPercent: 20,
    interestRate: 6.5,
    termYears: 30,
    propertyTaxPercent: 1.1,
    insuranceAnnual: 1800,
    hoaMonthly: 0,
    pmiPercent: 0.5,
    closingCostPercent: 3,
    monthlyIncome: 10000,
    appreciationPercent: 3,
  };

  function number(value, fallback) {
    const parsed = Number(value);
    return Number.isFinite(parsed) ? parsed : fallback;
  }

  // The level monthly payment that repays `principal` over `months` at `annualRate` percent.
  function levelPayment(principal, annualRate, months) {
    if (principal <= 0 || months <= 0) return 0;
    const rate = annualRate / 1200;
    if (rate === 0) return principal / months;
    return (principal * rate) / (1 - Math.pow(1 + rate, -months));
  }

  function compute(values) {
    const price = Math.max(0, number(values.homePrice, 0));
    const downPercent = Math.min(100, Math.max(0, number(values.downPaymentPercent, 0)));
    const rate = Math.max(0, number(values.interestRate, 0));
    const years = Math.max(1, Math.round(number(values.termYears, 30)));
    const months = years * 12;
    const loan = price * (1 - downPercent / 100);
    const principalInterest = levelPayment(loan, rate, months);
    const tax = (price * Math.max(0, number(values.propertyTaxPercent, 0))) / 100 / 12;
    const insurance = Math.max(0, number(values.insuranceAnnual, 0)) / 12;
    const hoa = Math.max(0, number(values.hoaMonthly, 0));
    const mortgageInsurance = downPercent < 20 ? (loan * Math.max(0, number(values.pmiPercent, 0))) / 100 / 12 : 0;
    const other = tax + insurance + hoa + mortgageInsurance;
    const monthly = principalInterest + other;
    const cash = (price * downPercent) / 100 + (price * Math.max(0, number(values.closingCostPercent, 0))) / 100;
    const income = Math.max(0, number(values.monthlyIncome, 0));

    document.getElementById("result-loan").textContent = planning.cents(loan);
    document.getElementById("result-principal-interest").textContent = planning.cents(principalInterest);
    document.getElementById("result-other").textContent = planning.cents(other);
    document.getElementById("result-monthly").textContent = planning.cents(monthly);
    document.getElementById("result-cash").textContent = planning.cents(cash);
    const ratio = income > 0 ? (monthly / income) * 100 : null;
    document.getElementById("result-ratio").textContent = ratio === null ? "—" : ratio.toFixed(1) + "%";
    document.getElementById("result-ratio-note").textContent = ratio === null
      ? "Enter the household's gross income to compare the payment with it."
      : ratio > 28
        ? "Above the 28% of gross income that lenders commonly look for."
        : "Within the 28% of gross income that lenders commonly look for.";

    // Year by year: the balance after each year's payments and the value grown by the rate.
    const growth = number(values.appreciationPercent, 0) / 100;
    const monthlyRate = rate / 1200;
    const labels = [];
    const value = [];
    const balance = [];
    const equity = [];
    let owed = loan;
    for (let year = 0; year <= years; year += 1) {
      if (year > 0) {
        for (let month = 0; month < 12 && owed > 0; month += 1) {
          owed = Math.max(0, owed + owed * monthlyRate - principalInterest);
        }
      }
      const worth = price * Math.pow(1 + growth, year);
      labels.push(String(year));
      value.push(worth);
      balance.push(owed);
      equity.push(worth - owed);
    }
    planning.drawChart(document.getElementById("home-chart"), document.getElementById("home-table"), labels, [
      { name: "Home value", css: "line-a", points: value },
      { name: "Loan balance", css: "line-b", points: balance },
      { name: "Equity", css: "line-c", points: equity },
    ], planning.dollars);
  }

  planning.bindScenario({
    form: form,
    status: document.getElementById("home-buying-status"),
    key: "home-buying-scenario",
    defaults: DEFAULTS,
    compute: compute,
  });
  const checklist = document.getElementById("home-buying-checklist");
  if (checklist) {
    planning.bindChecklist(checklist, document.getElementById("home-checklist-status"), "home-buying-checklist");
  }
})();
