#pragma once
/// The web application: routes, request hooks, error pages, sessions and page rendering.
/// `App::handle` turns a Request into a Response without any socket, so tests call it directly.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "core/config.hpp"
#include "core/db.hpp"
#include "core/errors.hpp"
#include "web/http.hpp"
#include "web/kept_connection.hpp"
#include "web/render.hpp"
#include "web/router.hpp"
#include "web/session.hpp"

namespace quorvanta::web {

class App;

/// Who is asking, as the access guard classified the caller.
struct Access {
    enum class Kind { local, tailscale };
    Kind kind = Kind::local;
    /// "Local computer", the case-folded Tailscale login, or "Startup health probe".
    std::string identity = "Local computer";

    bool is_local() const { return kind == Kind::local; }
    /// "local" or "tailscale", the names pages receive.
    std::string_view kind_name() const { return is_local() ? "local" : "tailscale"; }
};

/// Which failures of a POST's work the POST convention flashes instead of answering 500.
enum class Flashed {
    /// ValidationError and constraint failures: the owner's input was refused.
    validation,
    /// Also every other database failure and every file-system failure, for pages whose work
    /// reads an outside file (imports), where such failures come from the file.
    storage,
};

/*
** One unit of work against the application (a request, a command, a background round). Owns
** the lazily opened database connection, which is closed, uncommitted work discarded, when the
** context ends. A context given a kept connection borrows it instead, and ends by rolling back
** its uncommitted work, which leaves the connection as a newly opened one.
*/
class AppContext {
public:
    explicit AppContext(App& app, KeptConnection* kept = nullptr) : app_(app), kept_(kept) {}
    virtual ~AppContext();
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    App& app() { return app_; }
    const Config& config() const;
    /// The context's connection, opened on first use (get_db).
    Db& db();
    bool has_db() const { return db_ != nullptr || borrowed_ != nullptr; }
    /// Closes the connection if one was opened; uncommitted work is discarded (close_db).
    void close_db();

protected:
    App& app_;

private:
    std::unique_ptr<Db> db_;
    KeptConnection* kept_;
    Db* borrowed_ = nullptr;
};

class RequestContext : public AppContext {
public:
    RequestContext(App& app, Request request, KeptConnection* kept = nullptr);

    const Request& request() const { return request_; }
    const std::string& method() const { return request_.method; }
    /// The matched endpoint ("ledger.transactions"), or empty when no route matched.
    const std::string& endpoint() const { return endpoint_; }
    /// The matched route's policy; the default policy when no route matched.
    const RoutePolicy& policy() const;
    const ViewArgs& view_args() const { return view_args_; }
    std::int64_t view_arg_int(const std::string& name) const;
    std::string view_arg(const std::string& name) const;

    const Fields& args() const { return args_; }
    std::optional<std::string> arg(const std::string& name) const;
    /// Form fields of a urlencoded or multipart body; throws HttpError(413) for a body that was
    /// over its limit.
    const Fields& form();
    std::optional<std::string> form_value(const std::string& name);
    std::vector<std::string> form_values(const std::string& name);
    const std::multimap<std::string, UploadedFile>& files();
    /// The query value, else the form value (request.values).
    std::optional<std::string> value(const std::string& name);

    Session& session() { return session_; }
    void flash(const std::string& category, const std::string& message) {
        session_.flash(category, message);
    }

    /// Per-request script nonce, created on first use.
    const std::string& csp_nonce();
    bool has_csp_nonce() const { return !nonce_.empty(); }

    /// Who is asking; the local computer until the access guard says otherwise.
    Access access;
    /// The maintenance lease a POST holds until the teardown (type-erased; see the shell).
    std::shared_ptr<void> write_lease;

    std::string url_for(const std::string& endpoint,
                        const nlohmann::json& args = nlohmann::json::object()) const;
    Response redirect(const std::string& location) const { return Response::redirect(location); }
    /// Renders a page inside the layout with the shared page values and flashes.
    Response render(const std::string& template_name,
                    nlohmann::json view = nlohmann::json::object(), int status = 200);
    /*
    ** Renders a page like `render`, except that each slot's view key marks where that slot's
    ** stream writes its part of the body while the page is sent (a key the page does not show
    ** is left out). For parts of a page too large to hold at once.
    */
    Response render_streamed(const std::string& template_name, nlohmann::json view,
                             std::vector<std::pair<std::string, BodyStream>> slots,
                             int status = 200);
    /// Renders a template on its own (no layout).
    std::string render_fragment(const std::string& template_name, nlohmann::json view);
    Response json(const nlohmann::json& value, int status = 200) const;

    /*
    ** The POST convention: validate and write in `work(db)`, which returns the success sentence
    ** (empty for none); commit and flash it as "success". On a failure that `flashed` names,
    ** roll back and flash the failure's sentence as "error". Either way redirect to `back`.
    ** Any other failure reaches the 500 page.
    */
    template <class Work>
    Response commit_or_flash(const std::string& back, Work&& work,
                             Flashed flashed = Flashed::validation);
    /// The same convention for a form that goes back elsewhere when its work failed.
    template <class Work>
    Response commit_or_flash(const std::string& back, const std::string& back_on_failure,
                             Work&& work);
    /*
    ** The convention without its redirect, for a handler whose answer depends on the outcome
    ** (a page rendered in place, or a clean-up after a failure). Returns true when the work was
    ** committed, false when it was rolled back and its sentence flashed.
    */
    template <class Work>
    bool try_commit_or_flash(Work&& work, Flashed flashed = Flashed::validation);

private:
    friend class App;
    void parse_body();

    Request request_;
    std::string endpoint_;
    const Route* route_ = nullptr;
    ViewArgs view_args_;
    Fields args_;
    Fields form_;
    std::multimap<std::string, UploadedFile> files_;
    bool body_parsed_ = false;
    Session session_;
    std::string nonce_;
};

/// Adds page values to every rendered page (the page-context provider).
using ContextProcessor = std::function<void(RequestContext&, nlohmann::json&)>;
/// Runs before the handler; a returned response ends the request there.
using BeforeHook = std::function<std::optional<Response>(RequestContext&)>;
using AfterHook = std::function<void(RequestContext&, Response&)>;
using TeardownHook = std::function<void(RequestContext&)>;
/// Builds the page for a refusal or failure; `sentence` is empty when the refusal gave none.
using ErrorPage = std::function<Response(RequestContext&, int status, const std::string& sentence)>;

class App {
public:
    App(Config config, const std::filesystem::path& templates_folder);
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Config& config() { return config_; }
    const Config& config() const { return config_; }
    Router& router() { return router_; }
    const Router& router() const { return router_; }
    const Renderer& renderer() const { return renderer_; }

    void register_blueprint(const Blueprint& blueprint) { router_.add_blueprint(blueprint); }
    void route(std::vector<std::string> methods, const std::string& pattern, std::string endpoint,
               Handler handler, RoutePolicy policy = {}) {
        router_.add(std::move(methods), pattern, std::move(endpoint), std::move(handler),
                    std::move(policy));
    }
    /// The host check: runs before every other hook, and alone on requests the transport refuses.
    void host_check(BeforeHook hook) { host_check_ = std::move(hook); }
    void before_request(BeforeHook hook) { before_.push_back(std::move(hook)); }
    void after_request(AfterHook hook) { after_.push_back(std::move(hook)); }
    void teardown(TeardownHook hook) { teardown_.push_back(std::move(hook)); }
    void context_processor(ContextProcessor processor) {
        processors_.push_back(std::move(processor));
    }
    /// The page builder for refusals and failures (all statuses).
    void error_pages(ErrorPage page) { error_page_ = std::move(page); }
    /// Decides whether the session cookie is marked Secure for a request.
    void cookie_secure(std::function<bool(RequestContext&)> decide) {
        cookie_secure_ = std::move(decide);
    }

    /// Handles one request through the hooks, the handler and the error pages; with `kept`, on
    /// that kept connection instead of one opened for the request. A streamed body is written
    /// into `body` before the answer is returned.
    Response handle(Request request, KeptConnection* kept = nullptr);
    /*
    ** The same, leaving a streamed body in `stream` for the transport to run on this thread:
    ** the request (its connection, lease and teardown) ends once the stream has run or is
    ** dropped, so the stream may read the request's database.
    */
    Response handle_streamed(Request request, KeptConnection* kept = nullptr);
    /*
    ** Answers a request that the transport refused before routing (unreadable, too long, too
    ** slow) with the error page of `status`: through the host check when its headers were read,
    ** then through the after-request hooks, so that it carries the headers of every answer.
    */
    Response refuse(Request request, int status, bool headers_read, KeptConnection* kept = nullptr);
    /// The body limit of a request, decided before its body is read (for the transport): the
    /// matched route's raised limit, else MAX_CONTENT_LENGTH.
    std::size_t body_limit_for(const Request& head) const;
    /// True when the transport should stream this request's body to a file (the route says so).
    bool streams_body(const Request& head) const;
    /// Where streamed bodies are written, as private files.
    void set_upload_folder(std::filesystem::path folder) { upload_folder_ = std::move(folder); }
    const std::filesystem::path& upload_folder() const { return upload_folder_; }

    /// Builds the response for a status, through the registered error pages.
    Response error_response(RequestContext& ctx, int status, const std::string& sentence);

    /// Objects the application owns for its subsystems, one per type.
    template <class T>
    T& service() {
        std::lock_guard lock(services_mutex_);
        auto found = services_.find(std::type_index(typeid(T)));
        if (found == services_.end()) {
            if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>) {
                found = services_.emplace(std::type_index(typeid(T)), std::make_shared<T>()).first;
            } else {
                throw std::logic_error(std::string("no service ") + typeid(T).name());
            }
        }
        return *static_cast<T*>(found->second.get());
    }
    template <class T>
    void set_service(std::shared_ptr<T> object) {
        std::lock_guard lock(services_mutex_);
        services_[std::type_index(typeid(T))] = std::move(object);
    }

    const std::vector<ContextProcessor>& context_processors() const { return processors_; }

private:
    void save_session(RequestContext& ctx, Response& response);
    /// The after-request hooks, the session cookie and the teardown of every answer; for a
    /// streamed answer the teardown waits for the stream.
    void finish(std::shared_ptr<RequestContext> ctx, Response& response);
    /// The teardown hooks, the connection and the uploads of a request that is over.
    void end(RequestContext& ctx);

    Config config_;
    Router router_;
    Renderer renderer_;
    BeforeHook host_check_;
    std::vector<BeforeHook> before_;
    std::vector<AfterHook> after_;
    std::vector<TeardownHook> teardown_;
    std::vector<ContextProcessor> processors_;
    ErrorPage error_page_;
    std::function<bool(RequestContext&)> cookie_secure_;
    std::mutex services_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> services_;
    std::filesystem::path upload_folder_;
};

template <class Work>
bool RequestContext::try_commit_or_flash(Work&& work, Flashed flashed) {
    try {
        std::string done = work(db());
        db().commit();
        if (!done.empty()) flash("success", std::move(done));
        return true;
    } catch (const ValidationError& e) {
        db().rollback();
        flash("error", e.what());
    } catch (const DbError& e) {
        if (!e.is_constraint() && flashed != Flashed::storage) throw;
        db().rollback();
        flash("error", e.what());
    } catch (const std::filesystem::filesystem_error& e) {
        if (flashed != Flashed::storage) throw;
        db().rollback();
        flash("error", e.what());
    }
    return false;
}

template <class Work>
Response RequestContext::commit_or_flash(const std::string& back, Work&& work, Flashed flashed) {
    try_commit_or_flash(std::forward<Work>(work), flashed);
    return redirect(back);
}

template <class Work>
Response RequestContext::commit_or_flash(const std::string& back,
                                         const std::string& back_on_failure, Work&& work) {
    return redirect(try_commit_or_flash(std::forward<Work>(work)) ? back : back_on_failure);
}

}  // namespace quorvanta::web
