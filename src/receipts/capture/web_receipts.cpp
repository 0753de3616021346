/*
 * Watches a folder for one new receipt file and imports it, keeping the whole state in a database
 * row between requests. Arming records the files already present; each poll lists the folder again
 * and treats a single new or changed file as the candidate. Import may follow only after polling
 * has seen that candidate unchanged. A capture moves from armed through waiting and importing to
 * captured or duplicate, or ends as expired, cancelled or error. The functions leave the commit to
 * their caller.
 */
#include "receipts/capture/web_receipts.hpp"

#include <sys/stat.h>

#include <chrono>
#include <system_error>
#include <vector>

#include "core/crypto.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "receipts/receipt_records.hpp"

namespace quorvanta::receipts {

namespace fs = std::filesystem;

namespace {

constexpr const char* CHOOSE_RETAILER = "Choose a supported retailer or Other.";
constexpr const char* NOT_HTTPS = "A custom receipt page must be a normal HTTPS website URL.";
constexpr const char* TOO_LONG = "The custom receipt page URL is too long.";
constexpr const char* LOCAL_HOST = "Choose the retailer's public HTTPS receipt page.";
constexpr const char* NO_DOWNLOADS = "The configured browser Downloads folder is not available.";
constexpr const char* ALREADY_WATCHING =
    "A website receipt capture is already watching Downloads. Finish or cancel it first.";
constexpr const char* UNKNOWN_CAPTURE = "That web receipt capture no longer exists.";
constexpr const char* CAPTURED_NOTES = "Captured from a signed-in retailer receipt page.";
constexpr std::size_t TOKEN_BYTES = 24;
// The retailer and message limits cut longer text, whereas an overlong custom address is refused,
// because a shortened one would lead to another page.
constexpr std::size_t RETAILER_CHARACTERS = 100;
constexpr std::size_t CUSTOM_URL_CHARACTERS = 2000;
constexpr std::size_t MESSAGE_CHARACTERS = 500;

std::string stamp(clock::TimePoint at) { return clock::sql_timestamp(at); }

// Compares exactly, so the host must already be folded to lower case.
bool is_local_host(const std::string& host) {
    return host == "localhost" || host == "127.0.0.1" || host == "::1" || host.ends_with(".local");
}

// Must produce the same text as one baseline entry, because polling compares the two as strings. A
// file of 1024 bytes gives, for instance, [1024,1700000000000000000,"16:42"].
std::string evidence_text(const CaptureEvidence& e) {
    return nlohmann::json::array({e.size, e.mtime_ns, e.identity}).dump();
}

/// The baseline as stored: sorted keys, no blanks.
std::string baseline_json(std::string_view token,
                          const std::map<std::string, CaptureEvidence>& files) {
    // File names enter only as keyed digests, so the stored row does not list what the folder
    // held. A folder without receipt files gives {}.
    nlohmann::json baseline = nlohmann::json::object();
    for (const auto& [name, e] : files) {
        baseline[evidence_key(token, name)] =
            nlohmann::json::array({e.size, e.mtime_ns, e.identity});
    }
    return baseline.dump();
}

// The canonical form makes different spellings of one folder, links included, compare equal in the
// queries on download_dir.
fs::path resolved_folder(const fs::path& folder) {
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) throw ValidationError(NO_DOWNLOADS);
    const fs::path resolved = fs::canonical(folder, ec);
    if (ec) throw ValidationError(NO_DOWNLOADS);
    return resolved;
}

// Dereferences the result directly, so the id must belong to an existing row.
Row capture_row(Db& db, std::int64_t id) {
    return *db.query_one("SELECT * FROM web_receipt_captures WHERE id = :id", {{":id", id}});
}

// Gives the poll answers one shape. A missing receipt id becomes JSON null, which the page tells
// apart from a number before it builds links.
nlohmann::json answer(std::string_view status, const Value& receipt_id, bool ready,
                      bool newly_captured, std::string_view message) {
    return {{"status", status},
            {"receipt_id",
             receipt_id.is_null() ? nlohmann::json() : nlohmann::json(receipt_id.as_int())},
            {"ready", ready},
            {"newly_captured", newly_captured},
            {"message", message}};
}

// Reads the row afresh, since callers often have just changed its status and message.
nlohmann::json ended(Db& db, std::int64_t capture_id) {
    const Row row = capture_row(db, capture_id);
    return answer(row.text("status"), row["receipt_id"], false, false, row.text("error_message"));
}

// Forgets the candidate and its counters, so a file that disappears and returns has to prove
// itself stable from the start. It also moves an armed capture to waiting.
void clear_candidate(Db& db, std::int64_t capture_id, clock::TimePoint now) {
    db.execute(R"sql(
        UPDATE web_receipt_captures SET status = 'waiting', candidate_name = '',
            candidate_size = NULL, candidate_mtime_ns = NULL, candidate_file_id = '',
            stable_since = NULL, stable_polls = 0, updated_at = :now
        WHERE id = :id)sql",
               {{":now", stamp(now)}, {":id", capture_id}});
}

// No matching row gives a null value and hence an empty result.
std::optional<std::int64_t> receipt_with_digest(Db& db, const std::string& sha256) {
    return db.scalar("SELECT id FROM receipts WHERE file_sha256 = :sha", {{":sha", sha256}})
        .opt_int();
}

// Closes the claimed capture with a link to the receipt that already holds these bytes; no second
// receipt is made.
CaptureImport duplicate(Db& db, std::int64_t capture_id, std::int64_t receipt_id) {
    _terminal_update(db, capture_id, {"importing"}, "duplicate",
                     "That exact receipt is already in Quorvanta.", receipt_id);
    return {"duplicate", receipt_id, false};
}

}  // namespace

SafeReceiptPage _safe_url(std::string_view retailer, std::string_view custom_url) {
    const std::string choice = text::cut(text::trim(retailer), RETAILER_CHARACTERS);
    // Listed names must match exactly, including case. Their addresses come from the table, so
    // whatever custom address was sent is ignored.
    for (const auto& listed : RETAILER_RECEIPT_URLS) {
        if (choice == listed.name) {
            return {std::string(listed.name), std::string(listed.url), std::string(listed.url)};
        }
    }
    if (choice != "Other") throw ValidationError(CHOOSE_RETAILER);
    // Measured before trimming, so surrounding blanks count towards the limit.
    if (text::length(custom_url) > CUSTOM_URL_CHARACTERS) throw ValidationError(TOO_LONG);
    const std::string address = text::trim(custom_url);
    // Backslashes, control characters and blanks are refused before the parts are read, so no
    // parser difference can put another host behind the one checked here.
    const auto parts = url::has_unsafe_characters(address) ? std::nullopt : url::split(address);
    // Besides other schemes and missing hosts, an address carrying user information before the
    // host is refused.
    if (!parts || text::ascii_lower(parts->scheme) != "https" || !parts->has_authority ||
        parts->hostname().empty() || parts->userinfo) {
        throw ValidationError(NOT_HTTPS);
    }
    const std::string host = text::casefold(parts->hostname());
    if (is_local_host(host)) throw ValidationError(LOCAL_HOST);
    std::string authority = parts->host;
    if (parts->port) authority += ":" + std::to_string(*parts->port);
    // Only scheme, host and port are stored. For port 8443, path /orders and query id=7, the
    // stored form ends at :8443, while the navigation address goes on with /orders?id=7. Details
    // in the path or query thus reach the caller but not the database.
    const std::string stored = "https://" + text::ascii_lower(authority);
    std::string navigation = stored + (parts->path.empty() ? "/" : parts->path);
    if (parts->query) navigation += "?" + *parts->query;
    return {host, stored, navigation};
}

std::string evidence_key(std::string_view token, std::string_view file_name) {
    std::string keyed(token);
    // The zero byte separates the parts, so token "ab" with name "c" and token "a" with name "bc"
    // give different digests. Because the token is included, the same file name gets another key
    // in each capture.
    keyed.push_back('\0');
    keyed.append(file_name);
    return crypto::sha256_hex(keyed);
}

// Maps names to size, modification time and identity, for both the baseline and the later polls;
// using one listing for both is what makes them comparable.
std::map<std::string, CaptureEvidence> list_receipt_files(const fs::path& folder) {
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(folder, ec)) throw ValidationError(NO_DOWNLOADS);
    std::map<std::string, CaptureEvidence> files;
    fs::directory_iterator it(folder, ec);
    if (ec) throw ValidationError(NO_DOWNLOADS);
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // A download under a temporary name without a receipt extension stays unseen until it is
        // renamed.
        if (!has_receipt_extension(name)) continue;
        struct stat st {};
        // lstat does not follow links, so symbolic links are skipped along with folders. A file
        // that vanished after it was listed is skipped as well.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        files[name] = {
            static_cast<std::uint64_t>(st.st_size),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
            std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)};
    }
    return files;
}

// The single way into a finished status. The status test is part of the UPDATE, so when two
// requests race, the later one changes nothing and gets false. Baseline, folder and candidate are
// wiped at the same time, which also takes the row out of the search for an active watch on that
// folder.
bool _terminal_update(Db& db, std::int64_t capture_id, std::initializer_list<std::string_view> from,
                      std::string_view status, std::string_view message,
                      std::optional<std::int64_t> receipt_id) {
    // The allowed statuses are bound one by one; at most three are ever given.
    std::vector<std::string> allowed(from.begin(), from.end());
    // Fills up to the three placeholders of the statement when fewer statuses were given.
    allowed.resize(3, "");
    db.execute(R"sql(
        UPDATE web_receipt_captures SET status = :status, receipt_id = :receipt,
            error_message = :message, baseline_json = '{}', download_dir = '',
            candidate_name = '', candidate_size = NULL, candidate_mtime_ns = NULL,
            candidate_file_id = '', stable_since = NULL, stable_polls = 0, updated_at = :now
        WHERE id = :id AND status IN (:s1, :s2, :s3))sql",
               {{":status", status},
                {":receipt", receipt_id},
                {":message", message},
                {":now", stamp(clock::now())},
                {":id", capture_id},
                {":s1", allowed[0]},
                {":s2", allowed[1]},
                {":s3", allowed[2]}});
    return db.changes() == 1;
}

ArmedCapture arm_web_receipt_capture(Db& db, std::string_view retailer, std::string_view custom_url,
                                     const fs::path& download_dir, clock::TimePoint now) {
    // Address and folder are checked before the table is touched, so a refused request has changed
    // no row.
    const SafeReceiptPage page = _safe_url(retailer, custom_url);
    const fs::path folder = resolved_folder(download_dir);
    const std::string token = crypto::token_urlsafe(TOKEN_BYTES);
    // Taken before the row exists: a file that arrives from here on is missing from the baseline
    // and counts as new.
    const std::string baseline = baseline_json(token, list_receipt_files(folder));
    // Compared with expires_at as text, which works because both are written by the same
    // formatter. The created and updated times use the other format.
    const std::string now_iso = clock::iso_utc(now);

    // Stale watches are closed first, since the search below looks at status alone and would let
    // an expired one block the folder.
    for (const Row& stale : db.query(R"sql(
            SELECT id FROM web_receipt_captures
            WHERE status IN ('armed', 'waiting', 'importing') AND expires_at <= :now)sql",
                                     {{":now", now_iso}})) {
        _terminal_update(db, stale.integer("id"), {"armed", "waiting", "importing"}, "expired",
                         "The previous receipt watch expired.");
    }
    // One folder can have only one watch, because two would claim the same download.
    const auto active = db.scalar(R"sql(
        SELECT id FROM web_receipt_captures
        WHERE download_dir = :dir AND status IN ('armed', 'waiting', 'importing'))sql",
                                  {{":dir", folder.string()}});
    if (!active.is_null()) throw ValidationError(ALREADY_WATCHING);
    try {
        db.execute(R"sql(
            INSERT INTO web_receipt_captures (token, retailer, source_url, download_dir,
                baseline_json, status, created_at, updated_at, expires_at)
            VALUES (:token, :retailer, :url, :dir, :baseline, 'armed', :stamp, :stamp, :expires))sql",
                   {{":token", token},
                    {":retailer", page.retailer},
                    {":url", page.stored_url},
                    {":dir", folder.string()},
                    {":baseline", baseline},
                    {":stamp", stamp(now)},
                    {":expires", clock::iso_utc(now + std::chrono::minutes(CAPTURE_MINUTES))}});
    } catch (const DbError& e) {
        // A constraint failure is reported like the check above, which covers a watch inserted by
        // another request after that check. Other database errors pass through.
        if (!e.is_constraint()) throw;
        throw ValidationError(ALREADY_WATCHING);
    }
    // The row is read back so that the caller also gets the columns filled in by the database.
    return {capture_row(db, db.last_insert_rowid()), page.navigation_url};
}

std::optional<Row> get_web_receipt_capture(Db& db, std::string_view token) {
    return db.query_one("SELECT * FROM web_receipt_captures WHERE token = :token",
                        {{":token", token}});
}

std::optional<Row> get_active_web_receipt_capture(Db& db, const fs::path& download_dir,
                                                  clock::TimePoint now) {
    std::error_code ec;
    const fs::path folder = fs::canonical(download_dir, ec);
    // An unavailable folder means no active capture here, whereas arming reports it as an error.
    if (ec) return std::nullopt;
    // Tests the expiry too, because an overdue capture keeps its unfinished status until a poll or
    // a new arming closes it.
    return db.query_one(R"sql(
        SELECT * FROM web_receipt_captures
        WHERE download_dir = :dir AND status IN ('armed', 'waiting', 'importing')
            AND expires_at > :now
        ORDER BY id DESC LIMIT 1)sql",
                        {{":dir", folder.string()}, {":now", clock::iso_utc(now)}});
}

nlohmann::json poll_web_receipt_capture(Db& db, std::string_view token, clock::TimePoint now) {
    const auto found = get_web_receipt_capture(db, token);
    if (!found) throw ValidationError(UNKNOWN_CAPTURE);
    const Row& capture = *found;
    const std::int64_t id = capture.integer("id");
    const std::string status = capture.text("status");
    // Reported as waiting, so a second page sees work in progress and does not start another
    // import.
    if (status == "importing") {
        return answer("waiting", capture["receipt_id"], false, false,
                      "Securing the selected receipt download.");
    }
    // A finished capture repeats its stored status and message, so late polls change nothing.
    if (status != "armed" && status != "waiting") return ended(db, id);

    const auto expires = clock::parse_iso(capture.text("expires_at"));
    // An unreadable expiry counts as expired, so such a watch cannot run on without end.
    if (!expires || now >= *expires) {
        _terminal_update(db, id, {"armed", "waiting"}, "expired",
                         "No new receipt download arrived within 20 minutes.");
        return ended(db, id);
    }

    const nlohmann::json baseline =
        nlohmann::json::parse(capture.text("baseline_json"), nullptr, false);
    std::vector<std::pair<std::string, CaptureEvidence>> changed;
    for (const auto& [name, evidence] : list_receipt_files(capture.text("download_dir"))) {
        const std::string key = evidence_key(capture.text("token"), name);
        // Known means the same name with the same size, time and identity. An old file that is
        // overwritten during the watch is therefore a candidate too.
        const bool known = baseline.is_object() && baseline.contains(key) &&
                           baseline[key].dump() == evidence_text(evidence);
        if (!known) changed.emplace_back(name, evidence);
    }
    if (changed.empty()) {
        // Drops a candidate seen by an earlier poll that has since gone.
        clear_candidate(db, id, now);
        return answer("waiting", capture["receipt_id"], false, false,
                      "Waiting for one new PDF or receipt image in Downloads.");
    }
    // With two new files there is no telling which is the receipt, so the capture ends instead of
    // picking one.
    if (changed.size() > 1) {
        _terminal_update(db, id, {"armed", "waiting"}, "error",
                         "More than one new receipt file appeared. Start again so Quorvanta "
                         "cannot choose the wrong evidence.");
        return ended(db, id);
    }

    const auto& [name, evidence] = changed.front();
    const std::string now_iso = clock::iso_utc(now);
    // Starting values for a first sighting, or for a file that changed since the last poll: one
    // sighting, stable from now.
    std::int64_t stable_polls = 1;
    std::string stable_since = now_iso;
    const bool same =
        capture.text("candidate_name") == name &&
        capture["candidate_size"].opt_int() == static_cast<std::int64_t>(evidence.size) &&
        capture["candidate_mtime_ns"].opt_int() == evidence.mtime_ns &&
        capture.text("candidate_file_id") == evidence.identity;
    // An empty file, such as a placeholder for a download that has just begun, keeps the count at
    // zero and never becomes ready.
    if (evidence.size == 0) {
        stable_polls = 0;
    } else if (same) {
        // A first sighting at 10:00:00 stores 1 and that time. An identical second one makes it 2
        // and keeps 10:00:00, so the waiting time runs from the first sighting.
        stable_polls = capture.integer("stable_polls") + 1;
        if (!capture["stable_since"].is_null()) stable_since = capture.text("stable_since");
    }
    db.execute(R"sql(
        UPDATE web_receipt_captures SET status = 'waiting', candidate_name = :name,
            candidate_size = :size, candidate_mtime_ns = :mtime, candidate_file_id = :file_id,
            stable_polls = :polls, stable_since = :since, updated_at = :now
        WHERE id = :id)sql",
               {{":name", name},
                {":size", static_cast<std::int64_t>(evidence.size)},
                {":mtime", evidence.mtime_ns},
                {":file_id", evidence.identity},
                {":polls", stable_polls},
                {":since", stable_since},
                {":now", stamp(now)},
                {":id", id}});

    const auto since = clock::parse_iso(stable_since);
    // Both conditions are needed: two polls in quick succession prove little, and a single
    // sighting proves nothing about change, however old it is.
    const bool ready =
        stable_polls >= 2 && since && now - *since >= std::chrono::seconds(STABLE_SECONDS);
    // The status stays waiting even when the file is ready; the ready flag is what tells the
    // caller to import.
    nlohmann::json out = answer("waiting", capture["receipt_id"], ready, false,
                                ready ? name + " finished downloading; securing it now."
                                      : "Found " + name + "; waiting for the download to finish.");
    out["candidate_name"] = name;
    return out;
}

// Claims the capture, stores the candidate and creates its receipt. The caller has to wait for the
// ready flag of a poll, since only the number of sightings is checked again here, and has to roll
// back on a throw to release the claim.
CaptureImport import_web_receipt_capture(Db& db, std::string_view token,
                                         const fs::path& receipt_dir) {
    const auto found = get_web_receipt_capture(db, token);
    if (!found) throw ValidationError(UNKNOWN_CAPTURE);
    const Row& capture = *found;
    const std::int64_t id = capture.integer("id");
    if (capture.text("status") != "waiting" || capture.integer("stable_polls") < 2) {
        throw ValidationError("The web receipt download is not ready to import.");
    }
    // The conditions are repeated inside the UPDATE, so of two requests that both passed the check
    // above only one changes the row and goes on.
    db.execute(R"sql(
        UPDATE web_receipt_captures SET status = 'importing', updated_at = :now
        WHERE id = :id AND status = 'waiting' AND stable_polls >= 2)sql",
               {{":now", stamp(clock::now())}, {":id", id}});
    if (db.changes() != 1) {
        throw ValidationError("Another monitor already claimed this receipt download.");
    }

    // The candidate must be that very name directly inside the watched folder, after every
    // link in the path is resolved.
    const std::string name = capture.text("candidate_name");
    const fs::path folder = resolved_folder(capture.text("download_dir"));
    std::error_code ec;
    const fs::path candidate = fs::weakly_canonical(folder / name, ec);
    // Comparing the file name as well refuses a link in the same folder that leads to a file with
    // another name.
    if (ec || name.empty() || candidate.parent_path() != folder ||
        candidate.filename().string() != name) {
        throw ValidationError("The captured receipt path is invalid.");
    }

    // Hands over the size, time and identity recorded by the last poll, not a fresh reading of the
    // file.
    const StoredFile stored = store_local_receipt(
        candidate, receipt_dir, LOCAL_RECEIPT_MAX_BYTES,
        CaptureEvidence{static_cast<std::uint64_t>(capture.integer("candidate_size")),
                        capture.integer("candidate_mtime_ns"), capture.text("candidate_file_id")});
    // The digest is compared before anything is created, so the same content under another file
    // name also ends as a duplicate.
    if (const auto existing = receipt_with_digest(db, stored.sha256)) {
        return duplicate(db, id, *existing);
    }

    ReceiptDetails details;
    details.merchant = capture.text("retailer");
    details.notes = std::string(CAPTURED_NOTES);
    details.source_kind = "web_download";
    // This is the shortened address without path or query, as stored when the capture was armed.
    details.source_url = capture.text("source_url");
    details.source_capture_id = id;
    std::int64_t receipt_id = 0;
    // The savepoint lets a failed creation be undone while the claim stays in place, which the
    // duplicate path needs because it accepts only an importing capture.
    db.execute("SAVEPOINT web_receipt_create");
    try {
        receipt_id = create_receipt(db, stored, details, PaymentDefaults{}).first;
    } catch (const DbError& e) {
        db.execute("ROLLBACK TO SAVEPOINT web_receipt_create");
        // Rolling back to a savepoint leaves it open, so it has to be released as well.
        db.execute("RELEASE SAVEPOINT web_receipt_create");
        if (e.is_constraint()) {
            // Covers a receipt with the same content that was not there at the first lookup. If
            // the digest is still not found, the constraint concerned something else and the error
            // is passed on.
            if (const auto existing = receipt_with_digest(db, stored.sha256)) {
                return duplicate(db, id, *existing);
            }
        }
        // Comes after the rollback, so a half-created receipt row no longer refers to the stored
        // file when the cleanup looks for references.
        remove_unreferenced_upload(db, stored, receipt_dir);
        throw;
    } catch (const std::exception&) {
        // Failures other than database errors need the same undoing and cleanup, but cannot point
        // to a duplicate.
        db.execute("ROLLBACK TO SAVEPOINT web_receipt_create");
        db.execute("RELEASE SAVEPOINT web_receipt_create");
        remove_unreferenced_upload(db, stored, receipt_dir);
        throw;
    }
    db.execute("RELEASE SAVEPOINT web_receipt_create");
    _terminal_update(db, id, {"importing"}, "captured",
                     "Receipt secured and ready for review-first analysis.", receipt_id);
    return {"captured", receipt_id, true};
}

// An importing capture is left alone, because its file is already being taken over. False means
// that nothing was changed.
bool cancel_web_receipt_capture(Db& db, std::string_view token) {
    const auto capture = get_web_receipt_capture(db, token);
    if (!capture) return false;
    return _terminal_update(db, capture->integer("id"), {"armed", "waiting"}, "cancelled",
                            "Capture cancelled before import.");
}

// Unlike cancelling, this also ends an importing capture. The message is cut to 500 characters
// before it is stored.
bool fail_web_receipt_capture(Db& db, std::string_view token, std::string_view message) {
    const auto capture = get_web_receipt_capture(db, token);
    if (!capture) return false;
    return _terminal_update(db, capture->integer("id"), {"armed", "waiting", "importing"}, "error",
                            text::cut(message, MESSAGE_CHARACTERS));
}

// Several captures can point to one receipt, since each duplicate links to the existing one; all
// of them are removed.
void delete_receipt_captures(Db& db, std::int64_t receipt_id) {
    db.execute("DELETE FROM web_receipt_captures WHERE receipt_id = :id", {{":id", receipt_id}});
}

}  // namespace quorvanta::receipts
