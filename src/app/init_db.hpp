#pragma once
/// Start-up of the profile database: schema, upgrades of older profiles, seeds and the dated
/// data migrations, across every area, in one transaction.

#include <string_view>

#include "core/db.hpp"

namespace quorvanta::app {

/*
** Creates the schema where absent, upgrades an older profile in place, seeds the household
** profile (named after `profile_name`, the PROFILE_NAME setting), the default categories, their
** aliases and the Cash account, runs the data migrations, and commits once at the end.
** Everything from the first data-changing statement on is one transaction; on any failure it is
** rolled back and the error propagates: StartupError with "Default category namespace is missing
** {name}.", "Default category merge chain contains a cycle." or "Default category merge target is
** missing.", the sentence of a dated data migration that cannot bring the profile's data over
** (see run_dated_migrations), or DbError.
*/
void init_db(Db& db, std::string_view profile_name);

}  // namespace quorvanta::app
