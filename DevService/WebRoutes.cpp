// The web pages served next to the API: the browser sign-in ("app/connect"),
// which answers with a redirect to zarvo://auth?state=…&code=…, and the pages
// that billing links point to.

#include "DevService/Crypto.hpp"
#include "DevService/ServiceState.hpp"
#include "Platform/Text/Text.hpp"
#include "Platform/Url/Url.hpp"

#include <fmt/format.h>

namespace zarvo::devservice {

namespace {

// Works through the input once, so the ampersands it writes are not escaped again. Both kinds of
// quote are replaced too, which lets the result stand inside an attribute value: a"b&c becomes
// a&quot;b&amp;c.
std::string htmlEscape(const std::string& in) {
    std::string out;
    for (char c : in) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Gives -1 for a character that is no hex digit, which parseForm tests before it combines two
// digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads a form body such as "a=1%262&b". Fields are split before they are decoded, so an encoded &
// stays within its value: here a is "1&2" and b is empty.
std::map<std::string, std::string> parseForm(const std::string& body) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start < body.size()) {
        auto end = body.find('&', start);
        // The last field has no & after it; it ends with the body, and start then moves past the
        // end and stops the loop.
        if (end == std::string::npos) end = body.size();
        std::string pair = body.substr(start, end - start);
        auto eq = pair.find('=');
        auto decode = [](const std::string& s) {
            std::string d;
            for (std::size_t i = 0; i < s.size(); ++i) {
                if (s[i] == '+') {
                    d += ' ';
                } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 &&
                           hexValue(s[i + 2]) >= 0) {
                    // Each escape yields one byte, so a UTF-8 character sent as %C3%A9 comes
                    // together from two of them. An incomplete or invalid escape, such as "%4" or
                    // "%zz", stays in the text as written.
                    d += char(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
                    i += 2;
                } else {
                    d += s[i];
                }
            }
            return d;
        };
        // Only the first = separates, so "state=a=b" gives the value "a=b". Without one, substr
        // takes the whole pair as the name.
        std::string key = decode(pair.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : decode(pair.substr(eq + 1));
        out.emplace(std::move(key), std::move(value));  // the first of a repeated field counts
        start = end + 1;
    }
    return out;
}

// An empty text passes, so callers must check the length themselves, as readConnect does.
bool base64UrlText(const std::string& s) {
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_';
        if (!ok) return false;
    }
    return true;
}

// Accepts 1 to 256 visible ASCII characters. Spaces, control characters and bytes outside ASCII
// are refused, but characters with a meaning in URLs and HTML are allowed, so each use must still
// encode the state.
bool validState(const std::string& s) {
    if (s.empty() || s.size() > 256) return false;
    for (unsigned char c : s) {
        if (c < 0x21 || c > 0x7e) return false;
    }
    return true;
}

// Escapes the title but inserts the content as it is, so callers must escape whatever in it came
// from a request or the database.
void sendPage(httplib::Response& res, int status, const std::string& title, const std::string& content) {
    res.status = status;
    res.set_header("X-Frame-Options", "DENY");
    // Allows no scripts, images or other loads; only the inline style block of this page works,
    // and forms may post only to this service.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
    // The address of the sign-in page carries the state and challenge, and this keeps the browser
    // from passing it on as a referrer.
    res.set_header("Referrer-Policy", "no-referrer");
    // Doubled braces come out as single ones in the CSS. Braces within the content need no
    // doubling, since it is an argument and not part of the format.
    res.set_content(fmt::format(R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>{}</title>
<style>body{{font-family:sans-serif;max-width:24em;margin:4em auto}}label{{display:block;margin:.8em 0}}
input[type=email],input[type=password]{{width:100%}}.error{{color:#b00}}</style></head>
<body><h1>{}</h1>
{}
</body></html>
)",
                                htmlEscape(title), htmlEscape(title), content),
                    "text/html; charset=utf-8");
}

// The details of one sign-in as the app passed them. They travel from the query into hidden form
// fields and back with the post, so the server stores nothing until the password has been
// accepted.
struct ConnectRequest {
    std::string challenge;
    std::string state;
    std::string device;
};

// Used for both the link and the posted form, because hidden fields come back from the browser and
// can hold anything. A missing field reads as empty, which fails for the challenge and the state
// but is accepted for the device.
std::optional<ConnectRequest> readConnect(const std::map<std::string, std::string>& fields) {
    auto get = [&](const char* k) {
        auto it = fields.find(k);
        return it == fields.end() ? std::string() : it->second;
    };
    ConnectRequest c{get("code_challenge"), get("state"), get("device")};
    // 43 characters is what 32 bytes take in base64url without padding: 256 bits at 6 per
    // character, rounded up.
    if (c.challenge.size() != 43 || !base64UrlText(c.challenge)) return std::nullopt;
    if (!validState(c.state)) return std::nullopt;
    // The limit counts bytes, not characters. The name goes into the page and later into the
    // auth_codes row, so it must be valid UTF-8.
    if (c.device.size() > 256 || !text::isValidUtf8(c.device)) return std::nullopt;
    return c;
}

// Shows the form, again after a failed try if need be. The sign-in details and the email are
// filled back in so that the user can go on, but the password is not.
void connectForm(httplib::Response& res, int status, const ConnectRequest& c, const std::string& error,
                 const std::string& email) {
    std::string content;
    if (!error.empty()) content += fmt::format("<p class=\"error\">{}</p>\n", htmlEscape(error));
    content +=
        fmt::format(R"(<form method="post" action="/app/connect">
<input type="hidden" name="code_challenge" value="{}">
<input type="hidden" name="state" value="{}">
<input type="hidden" name="device" value="{}">
<label>Email <input type="email" name="email" value="{}" autocomplete="username" required></label>
<label>Password <input type="password" name="password" autocomplete="current-password" required></label>
<button type="submit">Sign In</button>
</form>)",
                    htmlEscape(c.challenge), htmlEscape(c.state), htmlEscape(c.device), htmlEscape(email));
    sendPage(res, status, "Sign in to Tandry", content);
}

// Ready HTML that goes to sendPage as content, hence the markup inside.
const char* const kHowToSignIn =
    R"(<p>This page signs Tandry in to this service. Tandry opens it for you, with
the details of its sign-in, when you choose Sign In; opened by itself it has nothing to sign in.</p>
<p>On this local service, <code>scripts/run</code> signs the local account in by itself when it starts
and prints the account, where its data lives and how to stop.</p>
<p>To add another account, or to set an account's password:</p>
<pre>tandry-dev-service --data DIR --add-account EMAIL --password PASSWORD</pre>)";

// The parameters may repeat a name; emplace keeps the first, the same rule as in parseForm, so
// both ways into readConnect treat repeats alike.
std::map<std::string, std::string> queryFields(const httplib::Request& req) {
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : req.params) out.emplace(k, v);
    return out;
}

}  // namespace

void registerWebRoutes(Router& router, ServiceState& s) {
    router.add("GET", "app/connect", Access::open, [](RequestContext& ctx) {
        if (ctx.req.params.empty()) {
            // Opened by hand rather than from the app: say how signing in works here.
            sendPage(ctx.res, 200, "Sign in to Tandry", kHowToSignIn);
            return;
        }
        auto c = readConnect(queryFields(ctx.req));
        if (!c) {
            sendPage(ctx.res, 400, "Sign-in link not valid",
                     "<p>Start the sign-in again from the Tandry app.</p>");
            return;
        }
        connectForm(ctx.res, 200, *c, "", "");
    });

    router.add("POST", "app/connect", Access::open, [&s](RequestContext& ctx) {
        auto fields = parseForm(ctx.textBody());
        auto c = readConnect(fields);
        if (!c) {
            sendPage(ctx.res, 400, "Sign-in link not valid",
                     "<p>Start the sign-in again from the Tandry app.</p>");
            return;
        }
        // A field that was not sent is created here as an empty text, so it needs no case of its
        // own.
        std::string email = fields["email"];
        std::string password = fields["password"];
        std::optional<std::string> accountId;
        // Oversized input never reaches the password check. It leaves accountId empty and ends in
        // the same 401 answer as a wrong password.
        if (email.size() <= 254 && password.size() <= 1024) {
            try {
                accountId = checkLogin(s, email, password);
            } catch (const ApiError& e) {
                // Only "too many tries" is shown within the form, with its own message and the
                // sign-in details kept; other errors go on to the caller.
                if (e.status() != 429) throw;
                connectForm(ctx.res, 429, *c, e.what(), email);
                return;
            }
        }
        if (!accountId) {
            // One message covers both the email and the password, so the page does not tell which
            // of them was wrong.
            connectForm(ctx.res, 401, *c, "Email or password is incorrect.", email);
            return;
        }
        std::string code = randomToken(32);
        // The table holds only the hash of the code; the code itself leaves in the redirect. It is
        // tied to the challenge and lasts ten minutes, 600000 ms, after which sweep() deletes the
        // row.
        s.db.run(
            "INSERT INTO auth_codes (code_hash, account_id, challenge, device_name, expires_at) VALUES (?, "
            "?, ?, ?, ?)",
            {hex(sha256(code)), *accountId, c->challenge, c->device, s.nowMs() + 10 * 60 * 1000});
        ctx.res.status = 302;
        // The state may contain & or #, which would otherwise cut the address apart: "a&b" is sent
        // as "a%26b".
        ctx.res.set_header("Location",
                           "zarvo://auth?state=" + url::percentEncode(c->state) + "&code=" + code);
        // The redirect does not go through sendPage, so it sets this header itself.
        ctx.res.set_header("Referrer-Policy", "no-referrer");
    });

    // The checkout page of a paid plan: opening it completes the change here.
    router.add("GET", "app/checkout", Access::open, [&s](RequestContext& ctx) {
        auto token = ctx.query("session").value_or("");
        // Reading the checkout, using it up and changing the account form one transaction, so the
        // token is not spent without the plan changing.
        Transaction tx(s.db);
        auto row = s.db.one("SELECT account_id, plan_id, expires_at FROM checkouts WHERE token = ?", {token});
        if (!row || row->integer(2) < s.nowMs()) {
            sendPage(ctx.res, 404, "Checkout expired", "<p>Choose the plan again in Tandry.</p>");
            return;
        }
        const Plan* plan = findPlan(row->text(1));
        // A checkout works once: loading the page again finds no row and shows the expired page.
        s.db.run("DELETE FROM checkouts WHERE token = ?", {token});
        nlohmann::json subscription = {{"planId", plan->id},
                                       {"status", "active"},
                                       {"cancelAtPeriodEnd", false},
                                       {"updatedAt", s.nowMs()}};
        // The quota is copied from the plan into the account, so it has to be written together
        // with the plan's id.
        s.db.run("UPDATE accounts SET plan_id = ?, quota_bytes = ?, subscription = ? WHERE id = ?",
                 {plan->id, plan->storageBytes, subscription.dump(), row->text(0)});
        tx.commit();
        sendPage(ctx.res, 200, "Plan changed",
                 fmt::format("<p>You are on {} now.</p>", htmlEscape(plan->name)));
    });

    router.add("GET", "app/billing", Access::open, [](RequestContext& ctx) {
        sendPage(ctx.res, 200, "Billing", "<p>Billing is not available on the development service.</p>");
    });

    // The pages the app opens in the browser. Accounts and plans here are kept by whoever runs the
    // service, so each page says where that is done instead of leaving a dead link.
    struct Page {
        const char* path;
        const char* title;
        // Sent to sendPage unescaped, so these texts must be valid HTML, with &amp; for an
        // ampersand.
        const char* content;
    };
    // Static because the handlers below refer to these entries long after this function has
    // returned.
    static constexpr Page pages[] = {
        {"app", "Your account",
         "<p>This service keeps your account and files on the computer that runs it. Your files, "
         "private files, storage and sign-out are in the Tandry app: its tray icon and Settings.</p>"},
        {"app/signup", "Create an account",
         "<p>Accounts on this service are made by whoever runs it. <code>scripts/run</code> makes one "
         "for you (<code>me@localhost</code>) and prints its password; another is added with "
         "<code>tandry-dev-service --add-account EMAIL --password PASSWORD</code>.</p>"
         "<p>Then sign in from the Tandry app.</p>"},
        {"app/settings", "Account settings",
         "<p>Change a password with <code>tandry-dev-service --add-account EMAIL --password NEW</code> "
         "on the computer that runs this service; other sessions of the account end. Private files, "
         "storage and sign-out are in the Tandry app's Settings.</p>"},
        {"app/download", "Get Tandry",
         "<p>Tandry is installed and updated by your package manager: "
         "<code>sudo apt update &amp;&amp; sudo apt install --only-upgrade tandry</code>, or the "
         "Software Updates of your desktop. Tandry starts again by itself after an update.</p>"},
        {"app/plan", "Plans",
         "<p>Plans are not sold on this service: each account's storage is set by whoever runs it "
         "(<code>--quota BYTES</code> with <code>--add-account</code>). To make room, empty the "
         "trash or remove files you no longer need.</p>"},
    };
    // The loop variable must stay a reference: the handler captures it by reference, and a copy
    // made for each round would be gone before the first request.
    for (const auto& page : pages) {
        router.add("GET", page.path, Access::open,
                   [&page](RequestContext& ctx) { sendPage(ctx.res, 200, page.title, page.content); });
    }
}

}  // namespace zarvo::devservice
