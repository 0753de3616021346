#include "page_flash.hpp"

namespace quorvanta {

namespace {

std::string decoded(std::string text) {
    const std::pair<const char*, const char*> entities[] = {{"&apos;", "'"},  {"&#39;", "'"},
                                                            {"&quot;", "\""}, {"&lt;", "<"},
                                                            {"&gt;", ">"},    {"&amp;", "&"}};
    for (const auto& [entity, plain] : entities) {
        for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at)) {
            text.replace(at, std::char_traits<char>::length(entity), plain);
            ++at;
        }
    }
    return text;
}

}  // namespace

std::vector<ShownFlash> shown_flashes(const std::string& html) {
    std::vector<ShownFlash> flashes;
    const std::string open = "<p class=\"flash flash-";
    for (auto at = html.find(open); at != std::string::npos; at = html.find(open, at)) {
        at += open.size();
        const auto quote = html.find('"', at);
        const auto body = html.find('>', quote) + 1;
        const auto end = html.find("</p>", body);
        flashes.push_back({html.substr(at, quote - at), decoded(html.substr(body, end - body))});
        at = end;
    }
    return flashes;
}

ShownFlash flash_after(TestClient& client, const web::Response& posted) {
    const auto page = client.follow(posted);
    const auto flashes = shown_flashes(page.body);
    return flashes.size() == 1 ? flashes.front() : ShownFlash{};
}

}  // namespace quorvanta
