// Sign-in's parsing without a network: the redirect, the token answer, the account id, the
// sign-in page address, and a missing protocol constant.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "KxRemote/PSNAccount.h"
#include "KxRemote/PSNAnswers.h"
#include "velnor/constants.h"

namespace {

using kx::PSNAnswers::parseRedirect;

// No value in code means that the whole text is refused; state is compared only when there is a
// code.
struct RedirectCase {
    const char *why;
    std::string text;
    std::optional<std::string> code;
    std::optional<std::string> state;
};

TEST(PSNAnswers, RedirectTable) {
    const std::string base = "https://remoteplay.example/remoteplay/redirect";
    const RedirectCase cases[] = {
        {"plain", base + "?code=v3abc", "v3abc", std::nullopt},
        {"spaces and line breaks around", "  \n\t" + base + "?code=v3abc\r\n ", "v3abc", std::nullopt},
        {"with state", base + "?code=c1&state=s1", "c1", "s1"},
        {"escapes undone, plus kept", base + "?code=a%26b%3Dc%2Bd%25e%20f+g", "a&b=c+d%e f+g", std::nullopt},
        {"first code item wins", base + "?code=first&code=second", "first", std::nullopt},
        {"any host", "https://elsewhere.example/x?cid=1&code=abc", "abc", std::nullopt},
        {"no scheme needed", "example/path?code=abc#fragment", "abc", std::nullopt},
        {"empty code", base + "?code=", std::nullopt, std::nullopt},
        {"first code empty", base + "?code=&code=x", std::nullopt, std::nullopt},
        {"Code in another case", base + "?Code=abc", std::nullopt, std::nullopt},
        {"no query", base, std::nullopt, std::nullopt},
        {"code only in the fragment", base + "#code=abc", std::nullopt, std::nullopt},
        {"a space inside", base + "?code=a b", std::nullopt, std::nullopt},
        {"a line break inside", base + "?code=a\nb", std::nullopt, std::nullopt},
        {"broken escape", base + "?code=%4", std::nullopt, std::nullopt},
        {"empty text", "   ", std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        const auto got = parseRedirect(c.text);
        // Fatal, because the lines below dereference c.code: past this point a result implies an
        // expected code.
        ASSERT_EQ(got.has_value(), c.code.has_value()) << c.why;
        if (got) {
            EXPECT_EQ(got->code, *c.code) << c.why;
            EXPECT_EQ(got->state, c.state) << c.why;
        }
    }
}

// A row has one of three outcomes: tokens, a refusal without tokens, or a thrown error. The
// refused flag is looked at only when nothing is thrown.
struct TokenCase {
    const char *why;
    long status;
    std::string body;
    bool refused;           // no tokens, nothing thrown
    std::string error;      // thrown text, "" when none
    double lifetime;        // when tokens come back
};

// Statuses 400 and 401 are the service's refusal and give no tokens. Other failures throw, as does
// a 200 whose body is unusable, so that a passing fault is not taken for a refused sign-in. An
// expires_in that is missing or not a number falls back to 3600 seconds.
TEST(PSNAnswers, TokenAnswerTable) {
    const std::string busy = "PlayStation Network did not answer the sign-in request (HTTP ";
    const std::string tail = "). Try again in a moment.";
    const TokenCase cases[] = {
        {"whole answer", 200, R"({"access_token":"A","refresh_token":"R","expires_in":1199})", false, "", 1199},
        {"fraction", 200, R"({"access_token":"A","refresh_token":"R","expires_in":1.5})", false, "", 1.5},
        {"no expires_in", 200, R"({"access_token":"A","refresh_token":"R"})", false, "", 3600},
        {"expires_in as text", 200, R"({"access_token":"A","refresh_token":"R","expires_in":"60"})", false, "", 3600},
        {"400", 400, R"({"error":"invalid_grant"})", true, "", 0},
        {"401", 401, "", true, "", 0},
        {"500", 500, "oops", false, busy + "500" + tail, 0},
        {"302", 302, "", false, busy + "302" + tail, 0},
        {"no response", 0, "", false, busy + "0" + tail, 0},
        {"200 without access_token", 200, R"({"refresh_token":"R"})", false, busy + "200" + tail, 0},
        {"200 access as number", 200, R"({"access_token":1,"refresh_token":"R"})", false, busy + "200" + tail, 0},
        {"200 not JSON", 200, "<html>", false, busy + "200" + tail, 0},
        {"200 an array", 200, "[]", false, busy + "200" + tail, 0},
    };
    // The time is passed in, so the expiry can be checked exactly: 1199 seconds give 700001199.
    const kx::Instant now{700000000};
    for (const auto &c : cases) {
        try {
            const auto tokens = kx::PSNAnswers::parseTokenAnswer(c.status, c.body, now);
            // Reached only if nothing was thrown, so a row that expects an error fails here.
            EXPECT_EQ(c.error, "") << c.why;
            EXPECT_EQ(!tokens, c.refused) << c.why;
            if (tokens) {
                EXPECT_EQ(tokens->access, "A") << c.why;
                EXPECT_EQ(tokens->refresh, "R") << c.why;
                EXPECT_EQ(tokens->expires, now + c.lifetime) << c.why;
            }
        } catch (const kx::RemoteError &e) {
            // A row that expects no error has an empty text, which the message of an unexpected
            // error does not match.
            EXPECT_EQ(e.message, c.error) << c.why;
        }
    }
}

struct AccountCase {
    const char *why;
    std::string body;
    std::optional<std::string> id;
};

// The id is the decimal number as eight bytes, lowest first, in Base64. For example, 12345 is
// 0x3039, so the bytes are 39 30 and six zeros, which give OTAAAAAAAAA=. The largest value is 2^64
// - 1; one more must be refused, not wrapped to zero.
TEST(PSNAnswers, AccountIDTable) {
    const AccountCase cases[] = {
        {"12345", R"({"user_id":"12345"})", "OTAAAAAAAAA="},
        {"1", R"({"user_id":"1"})", "AQAAAAAAAAA="},
        {"leading plus", R"({"user_id":"+1"})", "AQAAAAAAAAA="},
        {"largest", R"({"user_id":"18446744073709551615"})", "//////////8="},
        {"zero", R"({"user_id":"0"})", "AAAAAAAAAAA="},
        {"2^64", R"({"user_id":"18446744073709551616"})", std::nullopt},
        {"a JSON number", R"({"user_id":12345})", std::nullopt},
        {"a letter", R"({"user_id":"123a5"})", std::nullopt},
        {"empty", R"({"user_id":""})", std::nullopt},
        {"plus alone", R"({"user_id":"+"})", std::nullopt},
        {"minus", R"({"user_id":"-1"})", std::nullopt},
        {"space", R"({"user_id":" 1"})", std::nullopt},
        {"missing", R"({"id":"1"})", std::nullopt},
        {"not JSON", "user_id=1", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(kx::PSNAnswers::parseAccountID(c.body), c.id) << c.why;
}

TEST(PSNAnswers, FormEncodingKeepsOnlyUnreserved) {
    EXPECT_EQ(kx::PSNAnswers::formEncode("plainCode-1._~"), "plainCode-1._~");
    // A space becomes %20 and not a plus, and a real plus is escaped, so the two cannot be
    // confused.
    EXPECT_EQ(kx::PSNAnswers::formEncode("a&b=c+d%e f"), "a%26b%3Dc%2Bd%25e%20f");
    // Characters outside ASCII are escaped byte by byte: the two UTF-8 bytes of the letter give
    // two escapes, in upper-case hex.
    EXPECT_EQ(kx::PSNAnswers::formEncode("\xc3\xa9/"), "%C3%A9%2F");
}

// A constants file for this process; each test case runs in a process of its own.
void useConstants(const std::map<std::string, std::string> &psn) {
    // Starts from a full generated set, so a test names only the values it cares about.
    auto json = nlohmann::json::parse(velnor_constants_generate_json(1));
    for (const auto &[k, v] : psn) json[k] = v;
    // Being static, it is made at the first call and removed when the process ends; later calls
    // write to the same path. The process id keeps tests that run side by side apart.
    static const struct File {
        std::string path = std::filesystem::temp_directory_path() / ("kx-constants-" + std::to_string(getpid()));
        ~File() { std::filesystem::remove(path); }
    } file;
    const std::string &path = file.path;
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before its path is handed over.
    std::ofstream(path) << json.dump();
    velnor_constants_set_path(path);
}

TEST(PSNAccount, LoginURLCarriesTheFixedQueryThenStateAndChallenge) {
    useConstants({{"psn_client_id", "3e7c0f19-d6a2-4b58-9e01-7ac4d2f86b3e"},
                  {"psn_auth_host", "auth.example"},
                  {"psn_redirect_host", "remoteplay.example"}});
    const std::string prefix =
        "https://auth.example/2.0/oauth/authorize?service_entity=urn:service-entity:psn&response_type=code"
        "&client_id=3e7c0f19-d6a2-4b58-9e01-7ac4d2f86b3e&redirect_uri=https://remoteplay.example/remoteplay/redirect"
        "&scope=psn:clientapp%20referenceDataService:countryConfig.read%20pushNotification:webSocket.desktop.connect"
        "%20sessionManager:remotePlaySession.system.update&request_locale=en_US&ui=pr&service_logo=ps"
        "&layout_type=popup&smcid=remoteplay&prompt=always&PlatformPrivacyWs1=minimal&duid=";
    const std::string a = kx::PSNAccount::loginURL(), b = kx::PSNAccount::loginURL();
    EXPECT_EQ(a.substr(0, prefix.size()), prefix);
    EXPECT_NE(a, b) << "a new address on every call";
    // A client device id of the device-class prefix and 32 lowercase hex digits, then "&".
    auto duid = [&](const std::string &url) {
        // 48 characters: the 16 of the prefix checked below and 32 random-looking digits after it.
        const std::string id = url.substr(prefix.size(), 48);
        EXPECT_EQ(url.substr(prefix.size() + 48, 1), "&") << url;
        EXPECT_EQ(id.substr(0, 16), "0000000700410080") << url;
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << url;
        return id;
    };
    // A set drops duplicates, so two addresses and six more give 8 entries only if no id repeats.
    std::set<std::string> ids = {duid(a), duid(b)};
    for (int i = 0; i < 6; i++) ids.insert(duid(kx::PSNAccount::loginURL()));
    EXPECT_EQ(ids.size(), 8u) << "a new client device id on every call";
    // Skips the 48 characters of the id and the "&" after it.
    const std::string rest = a.substr(prefix.size() + 49);
    EXPECT_EQ(rest.rfind("state=", 0), 0u) << rest;
    EXPECT_NE(rest.find("&code_challenge="), std::string::npos);
    EXPECT_NE(rest.find("&code_challenge_method=S256"), std::string::npos);
    EXPECT_EQ(kx::PSNAccount::redirectPrefix(), "https://remoteplay.example/remoteplay/redirect");
    EXPECT_EQ(kx::PSNAccount::tokenURL(), "https://auth.example/2.0/oauth/token");
}

TEST(PSNAccount, MissingSecretFailsSignInNamingFileAndValue) {
    useConstants({{"psn_client_id", "3e7c0f19-d6a2-4b58-9e01-7ac4d2f86b3e"},
                  {"psn_auth_host", "auth.example"},
                  {"psn_redirect_host", "remoteplay.example"}});
    // useConstants can add or replace values but not remove one, so the file is built again here
    // and written over the first.
    auto json = nlohmann::json::parse(velnor_constants_generate_json(1));
    json["psn_client_id"] = "3e7c0f19-d6a2-4b58-9e01-7ac4d2f86b3e";
    json["psn_auth_host"] = "auth.example";
    json["psn_redirect_host"] = "remoteplay.example";
    json.erase("psn_client_secret");
    const std::string path = velnor_constants_path();
    std::ofstream(path) << json.dump();
    velnor_constants_set_path(path);
    try {
        // The address has a valid code, so the sign-in gets past the redirect check and fails on
        // the missing secret.
        kx::PSNAccount::signIn("https://remoteplay.example/remoteplay/redirect?code=abc");
        FAIL() << "signed in without a client secret";
    } catch (const kx::RemoteError &e) {
        EXPECT_NE(e.message.find(path), std::string::npos) << e.message;
        EXPECT_NE(e.message.find("psn_client_secret"), std::string::npos) << e.message;
    }
    EXPECT_NO_THROW(kx::PSNAccount::loginURL()) << "the page needs no secret";
}

TEST(PSNAccount, RedirectWithoutCodeIsRefusedBeforeAnyRequest) {
    useConstants({});  // hosts point nowhere useful: no request may be made
    try {
        // The key is spelled "Code", which does not count as "code". The white space around the
        // address is not the cause, as the parser strips it.
        kx::PSNAccount::signIn(" https://remoteplay.example/remoteplay/redirect?Code=abc \n");
        FAIL();
    } catch (const kx::RemoteError &e) {
        EXPECT_EQ(e.message,
                  "That address has no sign-in code. Copy the full address of the page that says \"redirect\".");
    }
}

TEST(PSNAccount, FreshTokensNeedNoRequest) {
    useConstants({});  // no reachable service: a request would throw
    const kx::Instant now{700000000};
    // These have 61 seconds left, so tokens with just over a minute to go must come back
    // unchanged.
    const kx::PSNTokens tokens{"A", "R", now + 61};
    EXPECT_EQ(kx::PSNAccount::fresh(tokens, now), tokens);
}

}  // namespace
