#pragma once
/// The backup bundle services of the composition root (a throwaway instance for the restore smoke
/// test) and the two command-line tools for outside scripts:
///
///   backup_sqlite --source DB --output FILE
///   create_backup_bundle --output BUNDLE [--source DB --receipts DIR] [--verify-only
///       [--restore-smoke]] [--maintenance-lock PATH] [--erasure-marker PATH] [--scratch-root DIR]

#include <filesystem>
#include <iosfwd>
#include <memory>

#include "backup/restore_drill.hpp"

namespace quorvanta::shell {
class PrivateStoragePlatform;
}

namespace quorvanta::app {

/// The services bundle work uses: `platform`, and instances built by `create_app` from their
/// overrides alone (no environment), with the installation at `project_root`.
backup::BundleServices bundle_services(std::shared_ptr<shell::PrivateStoragePlatform> platform,
                                       const std::filesystem::path& project_root);

/// `backup_sqlite`: prints the absolute output path and returns 0; the failure on `err` and 1;
/// a usage error 2.
int run_backup_sqlite(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

/// `create_backup_bundle`: prints one JSON line (`output`, `files`, `created_at`) and returns 0;
/// the failure on `err` and 1; a usage error 2.
int run_create_backup_bundle(int argc, const char* const* argv, std::ostream& out,
                             std::ostream& err);

}  // namespace quorvanta::app
