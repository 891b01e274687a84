#include "panel/curl_client.hpp"

#include <curl/curl.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "core/errors.hpp"
#include "core/json.hpp"
#include "panel/endpoints.hpp"
#include "platform/crypto.hpp"
#include "platform/trust_store.hpp"

namespace vorrel::panel {

namespace {

// libcurl keeps what it sends and receives (request headers with the token, the bytes of an
// answer with a bundle's pass phrase) in buffers of its own that it frees as they are, so its
// blocks are wiped before they are freed: every one, whole. Neither size nor origin tells its
// bookkeeping from what it carries (a copy of the token's header line takes some 55 bytes).
void wipingFree(void* block) {
    platform::crypto::wipe(block, platform::crypto::heapBlockSize(block));
    std::free(block);
}

// A block that still holds the size asked for stays where it is (its bytes are wiped with the
// rest of it when it is freed); otherwise the bytes move to a new block and the old one is wiped,
// which the C library's realloc would not do.
void* wipingRealloc(void* block, std::size_t size) {
    if (block == nullptr) return std::malloc(size);
    const std::size_t held = platform::crypto::heapBlockSize(block);
    if (size != 0 && size <= held) return block;
    void* moved = std::malloc(size == 0 ? 1 : size);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, block, std::min(size, held));
    wipingFree(block);
    return moved;
}

// curl_global_init is not reentrant in every libcurl and must run before the first handle.
// The agent takes nothing from the environment: libcurl opens the file named by SSLKEYLOGFILE
// at its initialisation and would write every TLS secret of the panel's connections (and so
// the token) into it, so the variable is dropped first (and the connections never log keys);
// and the TLS library reads no configuration file (OPENSSL_CONF), which could lower its policy.
void initialiseCurl() {
    // static-state: libcurl's initialisation is once per process, before the first handle of any client.
    static std::once_flag once;
    std::call_once(once, [] {
        ::unsetenv("SSLKEYLOGFILE");
        platform::keepTlsLibraryUnconfigured();
        curl_global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, wipingFree, wipingRealloc, ::strdup, std::calloc);
    });
}

// Set on every new TLS context where the system's TLS needs it: no key log, and the panel's name
// checked against the certificate's subjectAltName only. libcurl's own check would otherwise
// accept a certificate without that extension on its common name.
CURLcode hardenTls(CURL*, void* context, void* data) {
    return platform::hardenTlsContext(context, *static_cast<const std::string*>(data)) ? CURLE_OK
                                                                                       : CURLE_SSL_CERTPROBLEM;
}

struct Answer {
    core::Secret body;
    std::size_t limit = kMaxResponseBytes;
    bool tooLarge = false;
};

std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
    auto* answer = static_cast<Answer*>(user);
    const std::size_t length = size * count;
    if (length > answer->limit - answer->body.size()) {
        answer->tooLarge = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    answer->body.append(std::string_view(data, length));
    return length;
}

// The header list holds the bearer token; curl frees its copies through the wiping hooks.
struct HeaderList {
    curl_slist* list = nullptr;
    HeaderList() = default;
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list); }
    bool add(const char* line) {
        curl_slist* extended = curl_slist_append(list, line);
        if (extended == nullptr) return false;
        list = extended;
        return true;
    }
};

struct Url {
    CURLU* handle = curl_url();
    ~Url() { curl_url_cleanup(handle); }
};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isPathCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-': case '.': case '_': case '~':                                               // unreserved
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
        case ',': case ';': case '=':                                                         // sub-delims
        case ':': case '@': case '/':
            return true;
        default:
            return false;
    }
}

// The parser must accept the whole URL and see exactly `server` + `path`: an https URL whose
// path is the one we built, with nothing moved into a query or a fragment.
bool isWellFormed(const std::string& url) {
    Url parsed;
    if (parsed.handle == nullptr) return false;
    if (curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    char* scheme = nullptr;
    if (curl_url_get(parsed.handle, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return false;
    const bool https = std::string(scheme) == "https";
    curl_free(scheme);
    char* part = nullptr;
    const bool hasQuery = curl_url_get(parsed.handle, CURLUPART_QUERY, &part, 0) == CURLUE_OK;
    curl_free(part);
    part = nullptr;
    const bool hasFragment = curl_url_get(parsed.handle, CURLUPART_FRAGMENT, &part, 0) == CURLUE_OK;
    curl_free(part);
    return https && !hasQuery && !hasFragment;
}

// Host (lower case) and port of an https URL; none when it cannot be read.
std::optional<std::pair<std::string, std::string>> originOf(const char* url) {
    Url parsed;
    if (parsed.handle == nullptr || url == nullptr || curl_url_set(parsed.handle, CURLUPART_URL, url, 0) != CURLUE_OK)
        return std::nullopt;
    char* host = nullptr;
    char* port = nullptr;
    std::optional<std::pair<std::string, std::string>> origin;
    if (curl_url_get(parsed.handle, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(parsed.handle, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        std::string name(host);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        origin.emplace(std::move(name), std::string(port));
    }
    curl_free(host);
    curl_free(port);
    return origin;
}

// Where a redirect may go is decided on the redirecting answer's own headers, before libcurl
// follows it: a "Location" of a 3xx answer that leads anywhere but https on the panel's host and
// port ends the transfer there, so that no connection (and no TLS handshake, which would name
// the panel) is ever made to the other side.
struct RedirectGuard {
    CURL* curl;
    const std::string& url;  // the request's own URL, of the panel's origin
    const std::pair<std::string, std::string>& panel;
    int status = 0;          // of the answer whose headers are being read
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The redirect's target, read as libcurl reads it: relative to the URL the answer came from.
bool leadsToThePanel(const RedirectGuard& guard, std::string_view location) {
    char* from = nullptr;
    curl_easy_getinfo(guard.curl, CURLINFO_EFFECTIVE_URL, &from);
    Url target;
    if (target.handle == nullptr || from == nullptr || curl_url_set(target.handle, CURLUPART_URL, from, 0) != CURLUE_OK)
        return false;
    const std::string text(location);
    if (curl_url_set(target.handle, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return false;
    char* resolved = nullptr;
    if (curl_url_get(target.handle, CURLUPART_URL, &resolved, 0) != CURLUE_OK) return false;
    const std::string url(resolved);
    curl_free(resolved);
    return url.starts_with("https://") && originOf(url.c_str()) == guard.panel;
}

std::size_t checkRedirect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* guard = static_cast<RedirectGuard*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 302 Found": every answer, redirected ones included, starts with its status.
        const std::size_t space = line.find(' ');
        guard->status = 0;
        for (std::size_t i = space == std::string_view::npos ? line.size() : space + 1;
             i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
            guard->status = guard->status * 10 + (line[i] - '0');
    } else if (guard->status >= 300 && guard->status < 400 && startsWithNoCase(line, "location:")) {
        if (!leadsToThePanel(*guard, trimmed(line.substr(9)))) return 0;  // ends the transfer here
    }
    return length;
}

// Called by libcurl once the connection for a request (the first or a redirect's) is made and
// before anything is sent on it: a second line behind checkRedirect.
int stayWithThePanel(void* data, char*, char*, int, int) {
    auto* guard = static_cast<RedirectGuard*>(data);
    char* target = nullptr;
    curl_easy_getinfo(guard->curl, CURLINFO_EFFECTIVE_URL, &target);
    if (target != nullptr && guard->url == target) return CURL_PREREQFUNC_OK;  // not redirected
    return originOf(target) == guard->panel ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

}  // namespace

std::size_t answerLimit(const std::string& path) { return path == "/plan" ? kMaxResponseBytes : kMaxAnswerBytes; }

bool isUrlPath(const std::string& path) {
    if (path.empty() || path.front() != '/') return false;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '%') {
            if (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2])) return false;
            i += 2;
        } else if (!isPathCharacter(c)) {
            return false;
        }
    }
    return true;
}

CurlClient::CurlClient(std::string server, std::string caFile, const core::Limits& limits)
    : server_(std::move(server)), caFile_(std::move(caFile)), limits_(limits), handle_(nullptr) {
    initialiseCurl();
    handle_ = curl_easy_init();
}

CurlClient::~CurlClient() {
    if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

std::string CurlClient::request(const std::string& path, const std::optional<std::string>& token,
                                const std::optional<Json>& body) {
    const core::Secret answer = perform(path, token, body);
    return std::string(answer.view());
}

core::Secret CurlClient::receiveSecret(const std::string& path, const std::optional<std::string>& token) {
    return perform(path, token, std::nullopt);
}

core::Secret CurlClient::perform(const std::string& path, const std::optional<std::string>& token,
                                 const std::optional<Json>& body) {
    // Serialising first: a body that cannot be written fails with the serialiser's own error
    // before anything goes out.
    const std::optional<std::string> payload = body ? std::optional<std::string>(core::serialize(*body)) : std::nullopt;

    const std::string url = server_ + path;
    if (handle_ == nullptr || !isUrlPath(path)) throw core::failure(core::ErrorCode::connectionError);
    if (!wellFormed_.contains(url)) {
        if (!isWellFormed(url)) throw core::failure(core::ErrorCode::connectionError);
        wellFormed_.insert(url);
    }

    CURL* curl = static_cast<CURL*>(handle_);
    if (!origin_) origin_ = originOf(url.c_str());
    if (!origin_) throw core::failure(core::ErrorCode::connectionError);
    RedirectGuard guard{curl, url, *origin_};
    // Resetting clears every option of the previous request but keeps the open connections
    // and the TLS session cache, so the next request of the pass reuses the connection.
    curl_easy_reset(curl);

    HeaderList headers;
    bool headersBuilt = headers.add("Expect:");  // no 100-continue round trip for a POST
    // A token that could end the header line (CR, LF) or carry anything but visible ASCII is
    // no token of the panel's: nothing is sent with it.
    if (token && !isToken(*token)) throw core::failure(core::ErrorCode::pairingError);
    if (token) {
        const std::string_view name = "Authorization: Bearer ";
        core::Secret authorization;
        authorization.reserve(name.size() + token->size() + 1);
        authorization.append(name);
        authorization.append(*token);
        authorization.push_back('\0');
        headersBuilt = headersBuilt && headers.add(authorization.data());
    }
    if (payload) headersBuilt = headersBuilt && headers.add("Content-Type: application/json");
    if (!headersBuilt) throw core::failure(core::ErrorCode::connectionError);

    const long limit = static_cast<long>(std::min(limits_.requestTimeout, limits_.requestWait).count());
    Answer answer;
    answer.limit = answerLimit(path);
    bool configured = true;
    auto set = [&configured](CURLcode code) { configured = configured && code == CURLE_OK; };
    set(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()));
    set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
    set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max(limit, 1L)));
    set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::max(limit, 1L)));
    set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
    // libcurl takes both buffers anew for every request and frees them when it ends, so each is
    // wiped whole once per request, however little of it the request used.
    set(curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, kReceiveBufferBytes));
    set(curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, kSendBufferBytes));
    if (platform::tlsContextNeedsHardening()) {
        set(curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, hardenTls));
        set(curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &origin_->first));
    }
    // No proxy, whatever https_proxy, ALL_PROXY and the like say: the empty name turns the
    // environment's proxies off.
    set(curl_easy_setopt(curl, CURLOPT_PROXY, ""));
    set(curl_easy_setopt(curl, CURLOPT_NOPROXY, "*"));
    const std::optional<std::string> systemDirectory =
        caFile_.empty() ? platform::systemCertificateDirectory() : std::optional<std::string>();
    if (!caFile_.empty()) {
        // Only the given anchors: no CA directory besides them.
        set(curl_easy_setopt(curl, CURLOPT_CAINFO, caFile_.c_str()));
        set(curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr));
    } else if (systemDirectory) {
        // No bundle: the system's anchors come from its hashed directory, one file per issuer
        // looked up; the verification itself is the same full check.
        set(curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr));
        set(curl_easy_setopt(curl, CURLOPT_CAPATH, systemDirectory->c_str()));
    }
    // Otherwise libcurl's own default is the system's trust store (macOS: the system libcurl's
    // LibreSSL with /etc/ssl/cert.pem, not the keychains' trust), which the reset above has put back.
    // The floor of the connection's TLS, also where the TLS context is not handed over.
    set(curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2));
    // HTTP/1.1 only: a pass makes a handful of requests, and an HTTP/2 library would keep the
    // token's header in buffers of its own that are freed unwiped.
    set(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1));
    // Redirects as the platform follows them, but only to https and only within the panel's
    // own host and port: an answer from anyone else is no answer of the panel, and a request
    // body (a pairing code, a report) must not follow a redirect to a stranger. A redirect
    // elsewhere ends the call on the redirecting answer, before any connection is made to its
    // target; the call fails with "connection_error". CURLOPT_UNRESTRICTED_AUTH stays off besides.
    set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L));
    set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, checkRedirect));
    set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, &guard));
    set(curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, stayWithThePanel));
    set(curl_easy_setopt(curl, CURLOPT_PREREQDATA, &guard));
    set(curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects));
    set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
    set(curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L));
    set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list));
    set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, receive));
    set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer));
    if (payload) {
        set(curl_easy_setopt(curl, CURLOPT_POST, 1L));
        set(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload->size())));
        set(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload->data()));
    } else {
        set(curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L));
    }
    if (!configured) throw core::failure(core::ErrorCode::connectionError);

    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    if (result == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // Nothing of this request may linger in the handle: the header list is freed on return.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

    // An answer cut off at its limit came from a panel that was reached and answered: it is
    // refused for what it is, not taken for a panel out of reach.
    if (answer.tooLarge) throw core::failure(core::ErrorCode::answerTooLarge);
    if (result != CURLE_OK) throw core::failure(core::ErrorCode::connectionError);
    if (status == 401) throw core::failure(core::ErrorCode::pairingError);
    if (status != 200) throw core::failure(core::ErrorCode::connectionError);
    // Every value after the first takes a byte of its own (a comma or an opening bracket), so
    // an answer shorter than the limit holds fewer values than it without counting them.
    if (answer.body.size() >= kMaxAnswerValues && core::jsonValueCount(answer.body.view()) > kMaxAnswerValues)
        throw core::failure(core::ErrorCode::answerTooLarge);
    return std::move(answer.body);
}

}  // namespace vorrel::panel
