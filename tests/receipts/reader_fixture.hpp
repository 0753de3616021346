#pragma once
// The AI readers under test: fake Codex, Claude Code and Ollama programs that record what they
// were given, and stored receipts of each kind.

#include <gmock/gmock.h>

#include <nlohmann/json.hpp>
#include <string>

#include "ai/receipt_analysis_error.hpp"
#include "support/ai_fixture.hpp"

namespace quorvanta::reader_test {

namespace fs = std::filesystem;

// A draft as a tool would return it (the readers pass it on unchanged).
inline const nlohmann::json DRAFT = {{"merchant", "Co-op"}, {"total_cents", 1250}, {"items", {}}};

// Shell text that finds the values of the options a fake needs.
inline constexpr std::string_view FIND_OPTIONS = R"(
out=; image=; prev=
for a in "$@"; do
    [ "$prev" = --output-last-message ] && out=$a
    [ "$prev" = --image ] && image=$a
    prev=$a
done
[ -n "$image" ] && /bin/cp "$image" "$call/image"
)";

class ReaderFixture : public ai_test::AiFixture {
protected:
    void SetUp() override {
        AiFixture::SetUp();
        receipts_ = dir_.path() / "receipts";
        fs::create_directories(receipts_);
        write_test_file(dir_.path() / "draft.json", DRAFT.dump());
    }

    fs::path stored(const std::string& name, const std::string& bytes) {
        write_test_file(receipts_ / name, bytes);
        return receipts_ / name;
    }

    // A signed-in Codex whose exec runs do `exec_behaviour` ($n is 1 for the first exec run).
    FakeTool codex(const std::string& exec_behaviour) {
        return FakeTool(bin_, "codex",
                        "if [ \"$1\" = login ]; then echo 'Logged in using ChatGPT'; exit 0; fi\n" +
                            std::string(FIND_OPTIONS) + exec_behaviour);
    }
    std::string write_draft() const {
        return "/bin/cat '" + (dir_.path() / "draft.json").string() + "' > \"$out\"";
    }

    // A Claude sign-in file with the subscription member and another member beside it.
    void sign_in_to_claude() {
        write_test_file(home_ / ".claude/.credentials.json",
                        R"({"claudeAiOauth": {"accessToken": "oauth-live-token",)"
                        R"( "subscriptionType": "max"}, "mcpOAuth": {"x": "unrelated-secret"}})");
    }

    template <class Work>
    static std::string failure_of(Work&& work) {
        try {
            work();
        } catch (const ai::ReceiptAnalysisError& e) {
            return e.what();
        }
        return "(no failure)";
    }

    fs::path receipts_;
};

// The width and height in a PNG file's header.
inline std::pair<int, int> png_size(const std::string& png) {
    auto big_endian = [&](std::size_t at) {
        return (static_cast<unsigned char>(png[at]) << 24) |
               (static_cast<unsigned char>(png[at + 1]) << 16) |
               (static_cast<unsigned char>(png[at + 2]) << 8) |
               static_cast<unsigned char>(png[at + 3]);
    };
    if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return {0, 0};
    return {big_endian(16), big_endian(20)};
}

}  // namespace quorvanta::reader_test
