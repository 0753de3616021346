/*
 * Builds signed release archives, either good ones or ones a test has altered on purpose.
 * release_tree gives the files, manifest_for hashes them, signed_archive signs the manifest's
 * bytes and packs everything through zip_archive, and publish_good runs that chain and publishes
 * the result. Files and manifest are passed separately, so a caller can change one after computing
 * the other and get a validly signed archive whose parts disagree.
 */
#include "archive_fixture.hpp"

#include <zip.h>

#include <filesystem>
#include <stdexcept>

#include "core/crypto.hpp"
#include "support/temp_dir.hpp"
#include "updates/release_archive.hpp"

namespace quorvanta {

namespace fs = std::filesystem;

std::string zip_archive(const std::vector<ArchiveMember>& members) {
    TempDir dir;
    const fs::path path = dir.path() / "archive.zip";
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip_open failed");
    for (const ArchiveMember& member : members) {
        zip_int64_t index = -1;
        if (member.directory) {
            index = zip_dir_add(archive, member.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            // The source refers to member.data without copying it, and libzip reads it in
            // zip_close, so the members must stay unchanged until then. The final 0 keeps libzip
            // from freeing the buffer.
            zip_source_t* source =
                zip_source_buffer(archive, member.data.data(), member.data.size(), 0);
            index = zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8);
            // A successful zip_file_add takes over the source; only after a failure is it still
            // ours to free.
            if (index < 0) zip_source_free(source);
        }
        if (index < 0) throw std::runtime_error("zip add failed: " + member.name);
        if (!member.directory && member.data.size() > (8u << 20)) {
            // Large members (built programs) are stored: deflating them only costs test time.
            zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
        }
        if (!member.directory) {
            // The upper 16 bits hold the Unix type and mode, so a unix_mode of 0120777 makes the
            // member a symbolic link.
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_UNIX, member.unix_mode << 16);
        }
    }
    // libzip writes the file at close, so it can be read only after this.
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
    return read_file(path);
}

std::map<std::string, std::string> release_tree(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> files;
    for (const std::string& path : updates::required_files())
        files[path] = "contents of " + path + "\n";
    // extra comes second and so replaces a required file of the same path.
    for (const auto& [path, data] : extra) files[path] = data;
    return files;
}

nlohmann::json manifest_for(const std::map<std::string, std::string>& files,
                            const std::string& version) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [path, data] : files) {
        list.push_back({{"path", path}, {"sha256", crypto::sha256_hex(data)}});
    }
    return {{"schema", 1},
            {"product", "quorvanta"},
            {"version", version},
            {"minimum_updater", 1},
            {"files", list}};
}

std::string signed_archive(const SigningKey& key, const std::map<std::string, std::string>& files,
                           const nlohmann::json& manifest) {
    // The signature covers these exact bytes, so one string goes both into the archive and to
    // sign; dumping again with another indent would break the match.
    const std::string manifest_bytes = manifest.dump(2) + "\n";
    std::vector<ArchiveMember> members;
    members.push_back({updates::MANIFEST_NAME, manifest_bytes});
    members.push_back({updates::SIGNATURE_NAME, key.sign(manifest_bytes)});
    for (const auto& [path, data] : files) members.push_back({path, data});
    return zip_archive(members);
}

std::string publish_good(FakeGitHub& github, const std::string& tag, const std::string& version) {
    const auto files = release_tree({{"quorvanta_app/templates/base.html", "<html></html>\n"}});
    const std::string archive = signed_archive(github.key(), files, manifest_for(files, version));
    github.publish(github.release(tag, archive), archive);
    return archive;
}

}  // namespace quorvanta
