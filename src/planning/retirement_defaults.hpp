#pragma once
/*
** The retirement calculator's starting values: ages, balances of the retirement accounts, the
** high-yield savings account, contribution evidence, fixed assumptions, the spending of the last
** twelve closed months, what paying off the mortgage frees, Social Security and the data months.
** Money is in dollars (cents / 100) unless a member's name ends in `Cents`; rates are yearly
** percentages. Only reads.
*/

#include <nlohmann/json.hpp>

#include "core/db.hpp"

namespace quorvanta::planning {

/*
** The retirement defaults record for the retirement page, the decision lab and the reserves
** view. Whole-dollar members are cents / 100 rounded with halves to even; their `Cents` twins
** carry the cents.
*/
nlohmann::json retirement_defaults(Db& db);

}  // namespace quorvanta::planning
