/*
 * Installs a small generated model from a scripted test server and checks what remains on disk,
 * which requests were sent and which callbacks ran. The fixture supplies the model, its bytes, the
 * server script and the logs of requests, retries, waits and progress. An install writes a partial
 * file in the root, checks size and digest, and then commits a versioned folder with the model and
 * its receipt. Most tests therefore prepare the disk or the script, call install(), and compare
 * those logs and the root's entries.
 */
#include "GrammarDownloadFixture.hpp"

#include "Models/ModelAssetAccess.hpp"

#include <algorithm>

namespace vell {
namespace {

using namespace vell::test;
using GrammarModelDownload::DownloadErrorCase;
using std::chrono::seconds;

// Adds nothing to the fixture; it gives the tests here a suite name of their own.
class GrammarModelDownloadTest : public GrammarDownloadFixture {};

TEST_F(GrammarModelDownloadTest, DownloadsVerifiesReceiptsAndCommitsTheVersionedFolder) {
    install();

    EXPECT_EQ(readFile(versionedFile()), bytes);
    // Compared as raw text, so the order of the keys and the absence of spaces are part of the
    // receipt's format.
    EXPECT_EQ(
        readFile(receiptOf(versionedFile())),
        R"({"revision":"0123456789abcdef0123456789abcdef01234567","filename":"cleanup-Q4_K_M.gguf","size":)" +
            std::to_string(bytes.size()) + R"(,"sha256":")" + model.sha256 + R"("})");
    EXPECT_TRUE(GrammarModelDownload::hasInstallationReceipt(model, versionedFile()));
    // No partial file and no staging folder remain.
    EXPECT_EQ(rootEntries(), std::vector<std::string>{versionedFolder().filename().string()});

    const auto seen = requests();
    // One request is enough for a fresh install: there is no probe before the transfer.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].host, kHub);
    // With nothing held on disk there is no offset to ask for, so the header is absent, not
    // "bytes=0-".
    EXPECT_EQ(seen[0].range, std::nullopt);
    EXPECT_EQ(seen[0].userAgent, "Quendle/0.1 model installer");
    EXPECT_EQ(seen[0].acceptEncoding, std::nullopt) << "the body must be the file's own bytes";
    EXPECT_TRUE(retries.empty());

    // Reports come only at flushes of whole 64 KiB blocks (the first always), never for the
    // short end of the body, and 1.0 once after the commit.
    ASSERT_GE(progress.size(), 2u);
    // The first report stands for exactly one flushed block, as a share of the whole file.
    EXPECT_DOUBLE_EQ(progress.front(), 65'536.0 / static_cast<double>(bytes.size()));
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_EQ(std::count(progress.begin(), progress.end(), 1.0), 1);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    // Leaves out the last entry, the 1.0 that follows the commit and need not fall on a block
    // boundary.
    for (std::size_t i = 0; i + 1 < progress.size(); ++i) {
        const double written = progress[i] * static_cast<double>(bytes.size());
        // Turning a share back into bytes may land just below a whole block, such as 131071.9999,
        // whose remainder would be almost 65536. Adding one half first gives 131072.4999 and a
        // remainder near 0.5, so rounding errors on either side pass.
        EXPECT_NEAR(std::fmod(written + 0.5, 65'536.0), 0.5, 1.0) << progress[i];
        // The share stays below 1.0 until the commit, so a caller may take 1.0 to mean installed.
        EXPECT_LE(progress[i], 0.99);
    }
    // Reports are at most 512 KiB apart in bytes (or 0.2 s apart in time).
    for (std::size_t i = 1; i + 1 < progress.size(); ++i)
        EXPECT_LE((progress[i] - progress[i - 1]) * static_cast<double>(bytes.size()), 524'288.0 + 1.0);
}

// One row per answer of the hub to the first request, with what the partial file held before.
struct ScriptCase {
    // Shown by SCOPED_TRACE, so a failure names the row it belongs to.
    const char* name;
    // What the partial file holds before install: the first 5000 correct bytes, 5000 wrong ones,
    // the model plus ten bytes, the whole model, or the whole model with one bit changed.
    enum Start { nothing, goodPrefix, garbagePrefix, oversized, complete, completeButWrong } start;
    // One answer per request, in order. Requests after the last entry are served normally, which
    // is how a row with one bad answer still ends in an installed model.
    std::vector<std::string> script;
    // One entry per request; an empty optional means that the request had no Range header.
    std::vector<std::optional<std::string>> expectedRanges;
    // The attempt numbers given to the retry callback: {2} means that one attempt failed and the
    // second succeeded.
    std::vector<int> expectedRetries;
    std::vector<std::string> expectedHosts; // empty: every request at the hub itself
};

TEST_F(GrammarModelDownloadTest, ServerAnswersDecideBetweenResumingRestartingAndRetrying) {
    const std::optional<std::string> none;
    // The prefix holds bytes 0 to 4999, so the first missing byte has offset 5000.
    const std::optional<std::string> from5000 = "bytes=5000-";
    // Refused continuations start from a good prefix, so that wrongly appending would install
    // in one attempt and show; accepted restarts start from garbage for the same reason.
    const std::vector<ScriptCase> cases{
        {"a 206 continuing the partial file appends to it",
         ScriptCase::goodPrefix,
         {"range"},
         {from5000},
         {},
         {}},
        {"a 200 to a range request starts again from zero",
         ScriptCase::garbagePrefix,
         {"full"},
         {from5000},
         {},
         {}},
        {"a 206 from byte 0 deletes the partial file",
         ScriptCase::goodPrefix,
         {"content-range bytes 0-{last}/{total}"},
         {from5000, none},
         {2},
         {}},
        {"an upper-case Content-Range prefix is not a continuation",
         ScriptCase::goodPrefix,
         {"content-range BYTES {start}-{last}/{total}"},
         {from5000, none},
         {2},
         {}},
        {"a 416 deletes the partial file",
         ScriptCase::garbagePrefix,
         {"status 416"},
         {from5000, none},
         {2},
         {}},
        {"a 404 keeps the partial file for the next attempt",
         ScriptCase::goodPrefix,
         {"status 404"},
         {from5000, from5000},
         {2},
         {}},
        {"a body one byte long fails at the flush and starts over",
         ScriptCase::nothing,
         {"extra"},
         {none, none},
         {2},
         {}},
        {"a body one byte short fails the size check and starts over",
         ScriptCase::nothing,
         {"short"},
         {none, none},
         {2},
         {}},
        {"a partial file larger than the model is dropped before the request",
         ScriptCase::oversized,
         {},
         {none},
         {},
         {}},
        {"a complete partial file needs no request", ScriptCase::complete, {}, {}, {}, {}},
        {"a complete partial file with another digest is fetched again",
         ScriptCase::completeButWrong,
         {},
         {none},
         {2},
         {}},
        {"a redirect to a hub subdomain is followed with the Range header",
         ScriptCase::goodPrefix,
         {"redirect https " + kSubdomain},
         {from5000, from5000},
         {},
         {kHub, kSubdomain}},
        {"a redirect to plain http is refused",
         ScriptCase::goodPrefix,
         {"redirect http " + kHub},
         {from5000, from5000},
         {2},
         {kHub, kHub}},
        {"a redirect to a foreign host is refused",
         ScriptCase::goodPrefix,
         {"redirect https " + kForeign},
         {from5000, from5000},
         {2},
         {kHub, kHub}},
    };
    for (const ScriptCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Every row starts with an empty root, or a model installed by the row before would be
        // found and nothing would be fetched.
        fs::remove_all(root);
        fs::remove(servedFile().native() + ".requests");
        fs::create_directories(root);
        std::string wrong = bytes;
        // Flips one bit and keeps the length, so the size check passes and only the digest can
        // reject the file.
        wrong[100] ^= 1;
        switch (row.start) {
        case ScriptCase::nothing:
            break;
        case ScriptCase::goodPrefix:
            writeFile(partial(), bytes.substr(0, 5000));
            break;
        case ScriptCase::garbagePrefix:
            // As long as the good prefix, so the request is the same and the outcome depends on
            // what happens to the held bytes.
            writeFile(partial(), generatedBytes(5000, 99));
            break;
        case ScriptCase::oversized:
            writeFile(partial(), bytes + "0123456789");
            break;
        case ScriptCase::complete:
            writeFile(partial(), bytes);
            break;
        case ScriptCase::completeButWrong:
            writeFile(partial(), wrong);
            break;
        }
        // Removing the request log above started the script again.
        script(row.script);
        retries.clear();
        progress.clear();

        // Failed attempts are handled inside install, so every row must end without an exception,
        // whatever its first answer was.
        ASSERT_NO_THROW(install());
        EXPECT_EQ(readFile(versionedFile()), bytes);
        EXPECT_FALSE(fs::exists(partial()));
        // Tells deletion from keeping. After a 416 the second request has no range, because the
        // partial file is gone; after a 404 it asks for 5000 again, because the file was kept.
        EXPECT_EQ(ranges(), row.expectedRanges);
        EXPECT_EQ(retries, row.expectedRetries);
        if (!row.expectedHosts.empty()) {
            // A followed redirect shows as two hosts with no retry, since both requests belong to
            // one attempt. A refused one shows as the hub twice with a retry between them.
            std::vector<std::string> hosts;
            for (const auto& request : requests())
                hosts.push_back(request.host);
            EXPECT_EQ(hosts, row.expectedHosts);
        }
        if (!row.expectedRetries.empty()) {
            // 0.0 comes before the retry.
            EXPECT_NE(std::find(progress.begin(), progress.end(), 0.0), progress.end());
        }
        EXPECT_EQ(progress.back(), 1.0);
    }
}

TEST_F(GrammarModelDownloadTest, ACutTransferResumesInTheNextAttemptAndInTheNextInstall) {
    // Every attempt keeps its whole 64 KiB blocks; the next one asks for the rest.
    script({"drop 200000", "drop 200000", "drop 200000"});
    // Sizes of the partial file at the moment of each retry callback, before the next attempt can
    // change it.
    std::vector<std::int64_t> heldAtRetry;
    const auto installRecordingSizes = [&] {
        // Calls the function directly and not through the fixture's helper, because the retry
        // callback has to measure the file as well.
        GrammarModelDownload::install(
            model, root, {}, [this](double value) { progress.push_back(value); },
            [&](int attempt) {
                retries.push_back(attempt);
                heldAtRetry.push_back(static_cast<std::int64_t>(fs::file_size(partial())));
            },
            {}, configuration);
    };
    EXPECT_EQ(downloadErrorOf(installRecordingSizes), DownloadErrorCase::retriesExhausted);
    // Of 200000 bytes received, three whole blocks are kept, 3 * 65536 = 196608, and the remaining
    // 3392 are fetched again. There are two entries for three attempts, because the callback runs
    // before the second and the third.
    EXPECT_EQ(heldAtRetry, (std::vector<std::int64_t>{3 * 65'536, 6 * 65'536}));
    EXPECT_EQ(fs::file_size(partial()), 9u * 65'536) << "the partial file outlives the failed install";
    EXPECT_EQ(readFile(partial()), bytes.substr(0, 9 * 65'536));
    // The share is computed from the partial file on disk, so it is available without a running
    // install.
    EXPECT_DOUBLE_EQ(GrammarModelDownload::detail::partialProgress(root, model),
                     9.0 * 65'536 / static_cast<double>(bytes.size()));
    EXPECT_FALSE(fs::exists(versionedFolder()));

    // The next install (the script has run out) resumes where the last one stopped.
    progress.clear();
    install();
    EXPECT_EQ(readFile(versionedFile()), bytes);
    // The log covers both installs: three cut requests and the final one, which starts at 9 *
    // 65536 = 589824.
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>{std::nullopt, "bytes=196608-",
                                                                 "bytes=393216-", "bytes=589824-"}));
    ASSERT_GE(progress.size(), 2u);
    // Nine blocks were held and one more is flushed before the first report. Starting from one
    // block alone would make the progress jump back for the user.
    EXPECT_DOUBLE_EQ(progress.front(), (9.0 + 1.0) * 65'536 / static_cast<double>(bytes.size()))
        << "a resumed transfer reports its first flush from the held share";
}

// The general advice comes first, and the reason for the last failure follows on a line of its
// own.
TEST_F(GrammarModelDownloadTest, GivingUpAfterCutConnectionsSaysWhatHappened) {
    script({"drop 200000", "drop 200000", "drop 200000"});
    try {
        install();
        ADD_FAILURE() << "installed";
    } catch (const GrammarModelDownload::DownloadError& error) {
        EXPECT_STREQ(error.what(), "The download could not be completed after three attempts. Check your "
                                   "connection and try again.\nWhat happened: the connection to the download "
                                   "server broke off during the transfer.");
    }
}

TEST_F(GrammarModelDownloadTest, ThreeFailedAttemptsGiveUpWithRetriesExhausted) {
    writeFile(partial(), bytes.substr(0, 5000));
    script({"status 404", "status 404", "status 404"});
    EXPECT_EQ(downloadErrorOf([&] { install(); }), DownloadErrorCase::retriesExhausted);
    // The first attempt is not announced, so three attempts give two callbacks.
    EXPECT_EQ(retries, (std::vector<int>{2, 3}));
    // The wait grows from one second to two. The fixture records the waits, and there is none
    // after the last failure, when nothing more will be tried.
    EXPECT_EQ(waits, (std::vector<seconds>{seconds(1), seconds(2)}));
    // One reset to zero per retry. No block was flushed, so no other value appears.
    EXPECT_EQ(progress, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(readFile(partial()), bytes.substr(0, 5000)) << "an error status leaves the partial file alone";
    EXPECT_EQ(ranges().size(), 3u);
    EXPECT_EQ(rootEntries(), std::vector<std::string>{partial().filename().string()})
        << "the staging folder goes with the transaction";
    try {
        install();
    } catch (const GrammarModelDownload::DownloadError& error) {
        EXPECT_STREQ(
            error.what(),
            "The download could not be completed after three attempts. Check your connection and try again.");
    }
}

TEST_F(GrammarModelDownloadTest, AFileWithAnotherDigestIsNeverInstalledOrReceipted) {
    std::string tampered = bytes;
    // Changes one bit in the middle of the served file. Its length still matches, so the transfer
    // itself looks complete and the digest is what stops it.
    tampered[bytes.size() / 2] ^= 0x20;
    writeFile(servedFile(), tampered);
    EXPECT_EQ(downloadErrorOf([&] { install(); }), DownloadErrorCase::retriesExhausted);
    EXPECT_EQ(ranges(), (std::vector<std::optional<std::string>>(3, std::nullopt)))
        << "each mismatch deletes the partial file, so every attempt starts from zero";
    // A file that failed its digest is worth nothing for resuming, so unlike after a cut
    // connection nothing is kept.
    EXPECT_TRUE(rootEntries().empty()) << "no partial file, receipt or versioned folder";
    EXPECT_FALSE(GrammarModelDownload::hasInstallationReceipt(model, versionedFile()));
}

TEST_F(GrammarModelDownloadTest, AnInstalledModelIsConfirmedByItsHashOrAdoptedWithoutADownload) {
    // A versioned file with its receipt: hashed, 1.0 once, nothing written, nothing fetched.
    writeFile(versionedFile(), bytes);
    // The receipt is built from the model's own values, so it matches what an install would have
    // written.
    GrammarModelDownload::InstallReceipt receipt{model.revision, model.filename, model.sizeBytes,
                                                 model.sha256};
    writeFile(receiptOf(versionedFile()), receipt.encoded());
    install();
    // One report in total: confirming a file that is already there shows no running share.
    EXPECT_EQ(progress, std::vector<double>{1.0});
    EXPECT_TRUE(requests().empty());
    EXPECT_EQ(rootEntries(), std::vector<std::string>{versionedFolder().filename().string()});

    // A flat file of the earlier layout without a receipt: verified and receipted in place.
    fs::remove_all(root);
    // Placed directly in the root with no receipt beside it, so the hash alone has to prove what
    // it is.
    writeFile(root / model.filename, bytes);
    progress.clear();
    install();
    EXPECT_EQ(progress, std::vector<double>{1.0});
    EXPECT_TRUE(requests().empty());
    EXPECT_TRUE(GrammarModelDownload::hasInstallationReceipt(model, root / model.filename));
    // The file is adopted where it lies; it is neither moved nor copied into a versioned folder.
    EXPECT_FALSE(fs::exists(versionedFolder()));
    EXPECT_EQ(rootEntries(), (std::vector<std::string>{model.filename, model.filename + ".receipt.json"}));
}

TEST_F(GrammarModelDownloadTest, ADamagedInstalledFileIsReplacedWithItsWholeFolder) {
    std::string damaged = bytes;
    // The length stays the same, so the receipt still fits the file and only hashing the content
    // reveals the damage.
    damaged[10] ^= 1;
    writeFile(versionedFile(), damaged);
    // A stray file in the same folder shows whether the folder is replaced as a whole or just the
    // model inside it.
    writeFile(versionedFolder() / "left-over", "old");
    GrammarModelDownload::InstallReceipt receipt{model.revision, model.filename, model.sizeBytes,
                                                 model.sha256};
    writeFile(receiptOf(versionedFile()), receipt.encoded());
    // The receipt check compares the recorded values and the size but does not hash, so it accepts
    // this file. A true result is therefore no proof of intact content.
    ASSERT_TRUE(GrammarModelDownload::hasInstallationReceipt(model, versionedFile())) << "the size matches";

    install();
    EXPECT_EQ(readFile(versionedFile()), bytes);
    EXPECT_FALSE(fs::exists(versionedFolder() / "left-over"));
    // The damaged copy is not used as a partial file: the model is fetched once, in a single
    // request.
    EXPECT_EQ(ranges().size(), 1u);
    EXPECT_EQ(rootEntries(), std::vector<std::string>{versionedFolder().filename().string()});
}

TEST_F(GrammarModelDownloadTest, AModelInUseFailsAtOnceWithoutARequest) {
    // Both layouts are covered, because a model may be in use from the versioned folder or from
    // the root.
    for (const bool versioned : {true, false}) {
        SCOPED_TRACE(versioned ? "the versioned file" : "the flat file");
        fs::remove_all(root);
        const fs::path inUse = versioned ? versionedFile() : root / model.filename;
        // A file of the right size but wrong content, so that install must download.
        writeFile(inUse, generatedBytes(bytes.size(), 5));
        // Stays in scope until the end of the round, so install runs while the file is held.
        const auto lease = ModelAssetAccess::shared().acquire(inUse, false);
        try {
            install();
            ADD_FAILURE() << "installed a model in use";
        } catch (const ModelAssetAccess::Failure& failure) {
            // Another exception type would not be caught here and would fail the test, so "in use"
            // has to arrive as itself and not wrapped as a download failure.
            EXPECT_EQ(failure.errorCase(), ModelAssetAccess::FailureCase::inUse);
        }
        // The conflict is found before the network is touched. It is not retried either, since a
        // new attempt would meet the same holder.
        EXPECT_TRUE(requests().empty());
        EXPECT_TRUE(retries.empty());
        EXPECT_FALSE(fs::exists(partial()));
    }
}

TEST_F(GrammarModelDownloadTest, CancellationKeepsThePartialFile) {
    {
        SCOPED_TRACE("during the wait between attempts, with the real wait");
        // An empty function replaces the fixture's recording wait, so the downloader's own
        // interruptible wait is used.
        configuration.waitBetweenAttempts = {};
        writeFile(partial(), bytes.substr(0, 5000));
        script({"status 503"});
        std::stop_source stop;
        const auto started = std::chrono::steady_clock::now();
        // The retry callback requests the stop, so the wait that follows begins with the stop
        // already set. It must end as a cancellation and not as exhausted retries.
        EXPECT_THROW(
            GrammarModelDownload::install(
                model, root, {}, {}, [&](int) { stop.request_stop(); }, stop.get_token(), configuration),
            CancellationError);
        EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(60)) << "the wait ended at the stop";
        // The second attempt never starts, so the one request is the one answered with 503.
        EXPECT_EQ(ranges().size(), 1u);
        EXPECT_EQ(readFile(partial()), bytes.substr(0, 5000));
        EXPECT_EQ(rootEntries(), std::vector<std::string>{partial().filename().string()});
    }
    {
        SCOPED_TRACE("during the hash of the finished download");
        fs::remove_all(root);
        std::stop_source stop;
        // Writes the complete file before it requests the stop. The transfer has then succeeded,
        // and the cancellation can take effect only in the checks that follow.
        const auto completeThenStop = [&](const fs::path& into, std::stop_token) {
            writeFile(into, bytes);
            stop.request_stop();
        };
        EXPECT_THROW(install(stop.get_token(), completeThenStop), CancellationError);
        // The whole download is kept although it was never confirmed, so a later install can hash
        // it without fetching it again.
        EXPECT_EQ(readFile(partial()), bytes);
        EXPECT_EQ(rootEntries(), std::vector<std::string>{partial().filename().string()})
            << "no receipt and no versioned folder";
    }
    {
        SCOPED_TRACE("before anything starts");
        std::stop_source stop;
        stop.request_stop();
        EXPECT_THROW(install(stop.get_token()), CancellationError);
        // Relies on the partial file from the block above, as the root is not cleared here. A stop
        // set beforehand must leave it untouched.
        EXPECT_EQ(readFile(partial()), bytes);
    }
}

// The override stands in for the request alone. Digest check, retry, receipt and commit still run
// on whatever it writes.
TEST_F(GrammarModelDownloadTest, ATransferOverrideReplacesOnlyTheNetwork) {
    int calls = 0;
    const auto wrongThenRight = [&](const fs::path& into, std::stop_token) {
        // The first call writes a file of the right size with other content, the second the real
        // bytes. The counter thus shows that a bad digest leads to a second call of the override.
        writeFile(into, ++calls == 1 ? generatedBytes(bytes.size(), 3) : bytes);
    };
    install({}, wrongThenRight);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(retries, std::vector<int>{2});
    EXPECT_EQ(readFile(versionedFile()), bytes);
    EXPECT_TRUE(GrammarModelDownload::hasInstallationReceipt(model, versionedFile()));
    EXPECT_TRUE(requests().empty());
}

} // namespace
} // namespace vell
