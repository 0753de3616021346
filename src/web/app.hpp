#pragma once
/// The web application: routes, request hooks, error pages, sessions and page rendering.
/// `App::handle` turns a Request into a Response without any socket, so tests call it directly.

#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <stdexcept>
#include <type_traits>
#include <typeindex>
#include <vector>

#include "core/db.hpp"
#include "core/errors.hpp"
#include "core/config.hpp"
#include "web/http.hpp"
#include "web/render.hpp"
#include "web/router.hpp"
#include "web/session.hpp"

namespace quorvanta::web {

class App;

/*
** One unit of work against the application (a request, a command, a background round). Owns
** the lazily opened database connection, which is closed, uncommitted work discarded, when the
** context ends.
*/
class AppContext {
public:
    explicit AppContext(App& app) : app_(app) {}
    virtual ~AppContext();
    AppContext(const AppContext&) = delete;
    AppContext& operator=(const AppContext&) = delete;

    App& app() { return app_; }
    const Config& config() const;
    /// The context's connection, opened on first use (get_db).
    Db& db();
    bool has_db() const { return db_ != nullptr; }
    /// Closes the connection if one was opened; uncommitted work is discarded (close_db).
    void close_db() { db_.reset(); }

protected:
    App& app_;

private:
    std::unique_ptr<Db> db_;
};

class RequestContext : public AppContext {
public:
    RequestContext(App& app, Request request);

    const Request& request() const { return request_; }
    const std::string& method() const { return request_.method; }
    /// The matched endpoint ("ledger.transactions"), or empty when no route matched.
    const std::string& endpoint() const { return endpoint_; }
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

    /// Who is asking: {"kind": "local"|"tailscale", "identity": ...}.
    nlohmann::json access = {{"kind", "local"}, {"identity", "Local computer"}};
    /// The maintenance lease a POST holds until the teardown (type-erased; see the shell).
    std::shared_ptr<void> write_lease;
    /// Raised limit for this request's body (set by the guard before the body is read).
    std::optional<std::size_t> body_limit;

    std::string url_for(const std::string& endpoint,
                        const nlohmann::json& args = nlohmann::json::object()) const;
    Response redirect(const std::string& location) const { return Response::redirect(location); }
    /// Renders a page inside the layout with the shared page values and flashes.
    Response render(const std::string& template_name, nlohmann::json view = nlohmann::json::object(),
                    int status = 200);
    /// Renders a template on its own (no layout).
    std::string render_fragment(const std::string& template_name, nlohmann::json view);
    Response json(const nlohmann::json& value, int status = 200) const;

    /*
    ** The POST convention: run the work, commit and flash its success sentence; on a
    ** ValidationError (or a constraint failure) roll back and flash the sentence as an error.
    ** Either way redirect to `back`.
    */
    template <class Work>
    Response commit_or_flash(const std::string& back, Work&& work);

private:
    friend class App;
    void parse_body();

    Request request_;
    std::string endpoint_;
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
               Handler handler) {
        router_.add(std::move(methods), pattern, std::move(endpoint), std::move(handler));
    }
    /// The host check: runs before every other hook, and alone on requests the transport refuses.
    void host_check(BeforeHook hook) { host_check_ = std::move(hook); }
    void before_request(BeforeHook hook) { before_.push_back(std::move(hook)); }
    void after_request(AfterHook hook) { after_.push_back(std::move(hook)); }
    void teardown(TeardownHook hook) { teardown_.push_back(std::move(hook)); }
    void context_processor(ContextProcessor processor) { processors_.push_back(std::move(processor)); }
    /// The page builder for refusals and failures (all statuses).
    void error_pages(ErrorPage page) { error_page_ = std::move(page); }
    /// Decides whether the session cookie is marked Secure for a request.
    void cookie_secure(std::function<bool(RequestContext&)> decide) { cookie_secure_ = std::move(decide); }

    /// Handles one request through the hooks, the handler and the error pages.
    Response handle(Request request);
    /*
    ** Answers a request that the transport refused before routing (unreadable, too long, too
    ** slow) with the error page of `status`: through the host check when its headers were read,
    ** then through the after-request hooks, so that it carries the headers of every answer.
    */
    Response refuse(Request request, int status, bool headers_read);
    /// The body limit of a request, decided before its body is read (for the transport).
    std::size_t body_limit_for(const Request& head);
    /// True when the transport should stream this request's body to a file.
    bool streams_body(const Request& head) const;
    /// Bodies of these endpoints are written to private files in `folder`, not kept in memory.
    void stream_body_endpoints(std::vector<std::string> endpoints, std::filesystem::path folder) {
        streamed_endpoints_ = std::move(endpoints);
        upload_folder_ = std::move(folder);
    }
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
    /// Lets a before-request hook decide a body limit before the body is read.
    std::function<std::optional<std::size_t>(const Request&, const std::string& endpoint)> body_limit_hook;

private:
    void save_session(RequestContext& ctx, Response& response);
    /// The after-request hooks, the session cookie and the teardown of every answer.
    void finish(RequestContext& ctx, Response& response);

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
    std::vector<std::string> streamed_endpoints_;
    std::mutex services_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> services_;
    std::filesystem::path upload_folder_;
};

template <class Work>
Response RequestContext::commit_or_flash(const std::string& back, Work&& work) {
    try {
        std::string done = work(db());
        db().commit();
        if (!done.empty()) flash("success", std::move(done));
    } catch (const ValidationError& e) {
        db().rollback();
        flash("error", e.what());
    } catch (const DbError& e) {
        if (!e.is_constraint()) throw;
        db().rollback();
        flash("error", e.what());
    }
    return redirect(back);
}

}  // namespace quorvanta::web
