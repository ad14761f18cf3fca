// The report's post and the updater over real HTTPS: a cpp-httplib server with a certificate
// of a test root made by openssl, the client in a namespace whose CA bundle holds that root
// alone (the lab's TLS-trust rig). The code under test has no trust switch.
#include <httplib.h>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "KxRemote/RegisteredConsole.h"
#include "Lumra/AppUpdater.h"
#include "Lumra/Settings.h"
#include "Lumra/Telemetry.h"
#include "signin_lab.h"

namespace fs = std::filesystem;
using lumra::AppUpdater;

namespace {

constexpr const char *kCollector = "collector.lab.test";
constexpr const char *kFeedHost = "updates.lab.test";

void runOuter(const std::string &test) {
    if (!kxtest::lab_is_root()) GTEST_SKIP() << "network namespaces need root";
    kxtest::SignInLab lab({kCollector, kFeedHost}, {});
    ASSERT_TRUE(lab.ok()) << "the namespace lab could not be built";
    std::string output;
    EXPECT_EQ(lab.runInside(test, &output), 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
}

#define LAB_TEST(suite, name)                                      \
    void suite##_##name##_inside();                                \
    TEST(suite, name) {                                            \
        if (!kxtest::inLab()) return runOuter(#suite "." #name);   \
        suite##_##name##_inside();                                 \
    }                                                              \
    void suite##_##name##_inside()

// An HTTPS server on the namespace's loopback with the lab certificate of `host`.
class Server {
public:
    explicit Server(const std::string &host)
        : server_((kxtest::labDir() + "/" + host + ".crt").c_str(), (kxtest::labDir() + "/" + host + ".key").c_str()) {}
    ~Server() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    httplib::SSLServer &http() { return server_; }
    int start() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return port_;
    }

private:
    httplib::SSLServer server_;
    int port_ = 0;
    std::thread thread_;
};

kx::StatsSnapshot shownStats() {
    kx::StatsSnapshot s;
    s.presentedFPS = 60;
    return s;
}

LAB_TEST(PlayerServicesLab, ReportIsPostedOnceToTheCollector) {
    Server server(kCollector);
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> posts;  // content type, body
    server.http().Post("/report", [&](const httplib::Request &req, httplib::Response &res) {
        std::lock_guard g(lock);
        posts.emplace_back(req.get_header_value("Content-Type"), req.body);
        res.status = 204;
    });
    const int port = server.start();
    const std::string url = std::string("https://") + kCollector + ":" + std::to_string(port) + "/report";
    setenv("LUMRA_TELEMETRY_URL", url.c_str(), 1);

    kxtest::TempDir dir;
    lumra::Settings settings(dir.path() + "/settings.json");
    double clock = 5000;  // the advanceable session clock
    lumra::Telemetry t(settings, {[&] { return clock; }, [] { return 0; }, [] { return false; }});
    ASSERT_EQ(t.endpoint(), url);
    t.begin({}, {});
    for (int i = 0; i < 2 * lumra::Telemetry::kTicksPerWindow; ++i) t.tick(shownStats(), {}, 12);
    clock += 75;
    t.end("quit", {}, true);  // waits for the post
    std::lock_guard g(lock);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].first, "application/json");
    EXPECT_EQ(posts[0].second, t.lastReport().toStdString());
    const auto report = nlohmann::json::parse(posts[0].second);
    EXPECT_EQ(report["ended"], "quit");
    EXPECT_EQ(report["duration_s"], 75);
    EXPECT_EQ(report["windows"], 2);
}

LAB_TEST(PlayerServicesLab, StalledCollectorDoesNotHoldTheQuitPath) {
    // A listener that never accepts: the TLS handshake never gets an answer.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    const std::string url = std::string("https://") + kCollector + ":" + std::to_string(ntohs(addr.sin_port)) + "/r";
    setenv("LUMRA_TELEMETRY_URL", url.c_str(), 1);

    kxtest::TempDir dir;
    lumra::Settings settings(dir.path() + "/settings.json");
    double clock = 0;
    auto t = std::make_unique<lumra::Telemetry>(settings, lumra::Telemetry::Options{[&] { return clock; }});
    t->begin({}, {});
    for (int i = 0; i < lumra::Telemetry::kTicksPerWindow; ++i) t->tick(shownStats(), {}, 0);
    clock += 60;
    const auto start = std::chrono::steady_clock::now();
    t->end("quit", {}, true);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 1.9);
    EXPECT_LT(waited, 2.6);
    EXPECT_EQ(t->postsInFlight(), 1);
    EXPECT_FALSE(t->lastReport().isEmpty());  // kept even though sending failed
    t.reset();  // the destructor ends the stalled post
    close(fd);
}

// Ed25519 keys made for the test.
struct Key {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free};
    std::string publicBase64() const {
        uint8_t raw[32];
        size_t n = sizeof raw;
        EVP_PKEY_get_raw_public_key(pkey.get(), raw, &n);
        return kx::base64Encode(raw, n);
    }
    std::string sign(const std::string &data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get());
        uint8_t sig[64];
        size_t n = sizeof sig;
        EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const uint8_t *>(data.data()), data.size());
        return kx::base64Encode(sig, n);
    }
};

// What the feed server serves for one case.
struct Served {
    std::mutex lock;
    std::string feed, feedSig, program;
};

LAB_TEST(PlayerServicesLab, UpdaterVerifiesFeedAndDownload) {
    Key key, other;
    Served served;
    Server server(kFeedHost);
    auto serve = [&](std::string Served::*member) {
        return [&served, member](const httplib::Request &, httplib::Response &res) {
            std::lock_guard g(served.lock);
            res.set_content(served.*member, "application/octet-stream");
        };
    };
    server.http().Get("/feed.json", serve(&Served::feed));
    server.http().Get("/feed.json.sig", serve(&Served::feedSig));
    server.http().Get("/Lumra", serve(&Served::program));
    const std::string base = std::string("https://") + kFeedHost + ":" + std::to_string(server.start());
    const AppUpdater::Config config{base + "/feed.json", key.publicBase64()};
    ASSERT_TRUE(AppUpdater::isUsable(config));

    const std::string program = "#!/bin/sh\necho new build\n";
    struct Case {
        const char *why;
        int64_t feedBuild;
        int64_t sizeDelta;         // added to the size the feed states
        bool tamperFeed;           // the feed changed after signing
        bool tamperDownload;       // the program changed after signing
        bool wrongKey;             // the player holds another key
        const char *checkError;    // fetchOffer's error, "" for none
        bool offered;
        const char *downloadError; // download's error, "" for none
    };
    const Case cases[] = {
        {"good", 5, 0, false, false, false, "", true, ""},
        {"older build", 1, 0, false, false, false, "", false, ""},
        {"same build", 2, 0, false, false, false, "", false, ""},
        {"tampered feed", 5, 0, true, false, false, "not signed", false, ""},
        {"wrong key", 5, 0, false, false, true, "not signed", false, ""},
        {"tampered download", 5, 0, false, true, false, "", true, "not signed"},
        {"feed states a larger size", 5, 1, false, false, false, "", true, "wrong size"},
        {"feed states a smaller size", 5, -1, false, false, false, "", true, "larger than expected"},
    };
    for (const auto &c : cases) {
        {
            std::lock_guard g(served.lock);
            const nlohmann::json feed = {{"version", "0.9.0"},
                                         {"build", c.feedBuild},
                                         {"url", base + "/Lumra"},
                                         {"size", int64_t(program.size()) + c.sizeDelta},
                                         {"signature", key.sign(program)}};
            served.feed = feed.dump();
            served.feedSig = key.sign(served.feed) + "\n";
            if (c.tamperFeed) served.feed.replace(served.feed.find("0.9.0"), 5, "9.9.9");
            served.program = program;
            if (c.tamperDownload) served.program[10] ^= 0x20;  // same size, one byte changed
        }
        const AppUpdater::Config used{config.feedURL, c.wrongKey ? other.publicBase64() : config.publicKeyBase64};
        std::string error;
        std::optional<AppUpdater::Offer> offer;
        try {
            offer = AppUpdater::fetchOffer(used, 2);
        } catch (const lumra::UpdateError &e) {
            error = e.what();
        }
        if (*c.checkError) {
            EXPECT_NE(error.find(c.checkError), std::string::npos) << c.why << ": " << error;
            continue;
        }
        ASSERT_EQ(error, "") << c.why;
        EXPECT_EQ(offer.has_value(), c.offered) << c.why;
        if (!offer) continue;
        error.clear();
        std::vector<uint8_t> bytes;
        try {
            bytes = AppUpdater::download(*offer, used);
        } catch (const lumra::UpdateError &e) {
            error = e.what();
        }
        if (*c.downloadError) {
            EXPECT_NE(error.find(c.downloadError), std::string::npos) << c.why << ": " << error;
            continue;
        }
        ASSERT_EQ(error, "") << c.why;
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), program) << c.why;
    }

    // The whole flow through the signals: check, install over the program file, restart.
    {
        std::lock_guard g(served.lock);
        const nlohmann::json feed = {{"version", "0.9.0"}, {"build", 5}, {"url", base + "/Lumra"},
                                     {"size", program.size()}, {"signature", key.sign(program)}};
        served.feed = feed.dump();
        served.feedSig = key.sign(served.feed);
        served.program = program;
    }
    int argc = 1;
    char arg0[] = "updater";
    char *argv[] = {arg0, nullptr};
    QCoreApplication app(argc, argv);
    kxtest::TempDir dir;
    const std::string installedPath = dir.path() + "/bin/Lumra";
    fs::create_directories(dir.path() + "/bin");
    std::ofstream(installedPath) << "old";
    lumra::Settings settings(dir.path() + "/settings.json");
    settings.set(AppUpdater::kAutomaticKey, false);
    std::string restarted;
    AppUpdater::Options options;
    options.currentBuild = 2;
    options.programPath = installedPath;
    options.fallbackFolder = dir.path() + "/updates";
    options.restart = [&](const std::string &path) { restarted = path; };
    AppUpdater updater(settings, config, options);
    ASSERT_TRUE(updater.isConfigured());
    EXPECT_FALSE(updater.automaticallyChecks());
    QString available, installed, failed;
    QObject::connect(&updater, &AppUpdater::updateAvailable, [&](const QString &v, qint64) { available = v; });
    QObject::connect(&updater, &AppUpdater::installed, [&](const QString &p) { installed = p; });
    QObject::connect(&updater, &AppUpdater::failed, [&](const QString &m) { failed = m; });
    auto spin = [&](const std::function<bool()> &until) {
        for (int i = 0; i < 1000 && !until(); ++i) {
            app.processEvents(QEventLoop::AllEvents, 10);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    updater.checkForUpdates();
    spin([&] { return !available.isEmpty() || !failed.isEmpty(); });
    ASSERT_EQ(available, "0.9.0") << failed.toStdString();
    updater.installUpdate();
    spin([&] { return !installed.isEmpty() || !failed.isEmpty(); });
    ASSERT_EQ(installed.toStdString(), installedPath) << failed.toStdString();
    EXPECT_EQ(restarted, installedPath);
    std::ifstream in(installedPath);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), program);
    EXPECT_EQ(fs::status(installedPath).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

    // A program folder that cannot be written: the verified file is kept and its path told.
    std::string savedAt;
    const std::vector<uint8_t> bytes(program.begin(), program.end());
    EXPECT_FALSE(AppUpdater::install(bytes, dir.path() + "/missing/Lumra", options.fallbackFolder, "0.9.0", &savedAt));
    EXPECT_EQ(savedAt, options.fallbackFolder + "/Lumra-0.9.0");
    std::ifstream saved(savedAt);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), program);
}

}  // namespace
