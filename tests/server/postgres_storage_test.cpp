// The PostgreSQL storage on a real PostgreSQL server of the test's own: the
// schema laid out once by servers starting together, the bulk import, and
// the --db values that choose it, and searches that answer as on SQLite.

#include "names.h"
#include "postgres_server.h"
#include "postgres_sql.h"
#include "postgres_storage.h"
#include "sqlite_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using sorvane::server::ImportedAccount;
using sorvane::server::isPostgresUri;
using sorvane::server::nameSkeleton;
using sorvane::server::PostgresStorage;
using sorvane::server::shownDatabase;
using sorvane::server::SqliteStorage;
using sorvane::test::TestPostgres;

namespace {

// Names this process's PostgreSQL `pg`, or skips the test with the reason it cannot run.
#define POSTGRES_OR_SKIP(pg)                                                                       \
    std::string whyNot;                                                                            \
    TestPostgres* pg = TestPostgres::shared(&whyNot);                                              \
    if (!pg)                                                                                       \
    GTEST_SKIP() << whyNot

} // namespace

TEST(PostgresDatabase, DbValuesChooseTheBackendAndLogsHideThePassword) {
    struct {
        const char* db;
        bool postgres;
        const char* shown;
    } cases[] = {
        {"/var/lib/sorvane-directory/directory.db", false, nullptr},
        {"postgres.db", false, nullptr},
        {"postgresql:///directory?host=/run/postgresql", true, nullptr},
        {"postgres://db.example/directory", true, nullptr},
        {"postgresql://dir:s3cret@db.example:5433/directory?sslmode=require", true,
         "postgresql://dir:***@db.example:5433/directory?sslmode=require"},
        {"postgresql://db.example/directory?password=s3cret&sslmode=verify-full", true,
         "postgresql://db.example/directory?password=***&sslmode=verify-full"},
        {"postgresql://dir@db.example/d?user_password=x", true, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isPostgresUri(c.db), c.postgres) << c.db;
        EXPECT_EQ(shownDatabase(c.db), c.shown ? c.shown : c.db) << c.db;
    }
}

TEST(PostgresDatabase, ServersStartingTogetherLayOutTheSchemaOnce) {
    POSTGRES_OR_SKIP(pg);
    const std::string uri = pg->createDatabase();
    constexpr int kServers = 4;
    std::atomic<int> failed{0};
    std::vector<std::thread> servers;
    for (int i = 0; i < kServers; ++i)
        servers.emplace_back([&, i] {
            try {
                PostgresStorage storage(uri);
                if (!storage.createAccount("user" + std::to_string(i), "$y$h",
                                           nameSkeleton("user" + std::to_string(i))))
                    ++failed;
            } catch (const std::exception&) {
                ++failed;
            }
        });
    for (std::thread& t : servers)
        t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(TestPostgres::query(uri, "SELECT version FROM directory_schema"),
              std::to_string(sorvane::server::pgsql::kSchemaVersion) + "\n");
    EXPECT_EQ(TestPostgres::query(uri, "SELECT count(*) FROM users"), "4\n");

    // A database a newer server wrote is not touched.
    TestPostgres::query(uri, "UPDATE directory_schema SET version = 99");
    try {
        PostgresStorage newer(uri);
        ADD_FAILURE() << "opened a database of schema version 99";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("newer"), std::string::npos) << e.what();
    }
}

TEST(PostgresDatabase, ImportCopiesInOrderAndSkipsTakenNames) {
    POSTGRES_OR_SKIP(pg);
    PostgresStorage storage(pg->createDatabase());
    ASSERT_TRUE(storage.createAccount("Ann@X", "$y$a", nameSkeleton("Ann@X")));
    // Values COPY's text format has to escape travel unchanged.
    const std::string odd = "tab\there\\back\nline@x";
    EXPECT_EQ(storage.importAccounts({{"bob@x", "$y$b", "127.0.0.1", 4000},
                                      {"ann@x", "$y$c", "", 0},
                                      {odd, "$y$\\d", "", 0},
                                      {"\xC3\xA9va@x", "$y$e", "", 0},
                                      {"BOB@x", "$y$f", "", 0}}),
              3u);
    EXPECT_EQ(storage.search("@x", 10),
              (std::vector<std::string>{"Ann@X", "bob@x", odd, "\xC3\xA9va@x"}));
    EXPECT_EQ(storage.account("ANN@x")->passwordHash, "$y$a");
    EXPECT_EQ(storage.account(odd)->passwordHash, "$y$\\d");
    EXPECT_EQ(storage.account("bob@x")->loginOrigin, "127.0.0.1");
    EXPECT_EQ(storage.peerAddress("bob@X")->port, 4000);
    EXPECT_FALSE(storage.peerAddress("\xC3\xA9va@x"));
    EXPECT_EQ(storage.importAccounts({}), 0u);
}

TEST(PostgresDatabase, UpgradesAVersion5DatabaseAndSearchesItsAccounts) {
    POSTGRES_OR_SKIP(pg);
    namespace pgsql = sorvane::server::pgsql;
    const std::string uri = pg->createDatabase();
    // Version 5 as it was: spellings for trigram indexes and no lists of pieces.
    for (const char* sql :
         {pgsql::kCreateSchema, pgsql::kUpgradeToVersion2, pgsql::kUpgradeToVersion3,
          pgsql::kUpgradeToVersion4, pgsql::kUpgradeToVersion5})
        TestPostgres::query(uri, sql);
    TestPostgres::query(uri, "INSERT INTO users (name, name_key, name_chars, name_pairs, "
                             "name_windows, password_hash) VALUES "
                             "('Anna.Evans@mail.example', 'anna.evans@mail.example', '', '', '', "
                             "'$y$a'), ('zoe.examiner@web.example', 'zoe.examiner@web.example', "
                             "'', '', '', '$y$b')");
    PostgresStorage storage(uri);
    EXPECT_EQ(TestPostgres::query(uri, "SELECT version FROM directory_schema"),
              std::to_string(pgsql::kSchemaVersion) + "\n");
    EXPECT_EQ(storage.search("EVANS", 10), std::vector<std::string>{"Anna.Evans@mail.example"});
    EXPECT_EQ(storage.search("a.exam", 10), std::vector<std::string>{});
    EXPECT_EQ(storage.search(".example", 10),
              (std::vector<std::string>{"Anna.Evans@mail.example", "zoe.examiner@web.example"}));
    // New accounts are listed after the upgraded ones.
    ASSERT_TRUE(storage.createAccount("kira.exner@web.example", "$y$c",
                                      nameSkeleton("kira.exner@web.example")));
    EXPECT_EQ(storage.search("r@web.e", 10),
              (std::vector<std::string>{"zoe.examiner@web.example", "kira.exner@web.example"}));
}

// The same accounts on both databases, imported in batches and registered one
// by one, give the same names in the same order for every kind of text a
// person types: pieces of one to five characters held by thousands, longer
// texts whose pieces are all common but whose whole is rare or found nowhere.
TEST(PostgresDatabase, SearchesAnswerAsTheSqliteStorageDoesOnTheSameAccounts) {
    POSTGRES_OR_SKIP(pg);
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("sorvane-both-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        PostgresStorage postgres(pg->createDatabase());
        SqliteStorage sqlite((dir / "directory.db").string());
        const char* first[] = {"anna", "zoe", "paul", "chloe", "mia", "ben", "ida", "examiner"};
        const char* domain[] = {"mail.example", "web.example", "box.example", "x.org"};
        std::mt19937 random(17);
        std::vector<std::string> names;
        for (int i = 0; i < 3000; ++i)
            names.push_back(std::string(first[random() % 8]) + "." + first[random() % 8] +
                            std::to_string(random() % 50) + "@" + domain[random() % 4]);
        // Names that hold every five-character piece of "abcdefghij" but most not the text.
        for (int i = 0; i < 700; ++i)
            names.push_back((i % 7 == 1 ? "q" + std::to_string(i) + "abcdefghij"
                                        : "p" + std::to_string(i) + "abcdefg.defghij") +
                            "@x.org");
        std::vector<ImportedAccount> batch;
        std::vector<std::pair<std::string, std::string>> sqliteBatch;
        for (size_t i = 0; i < names.size(); ++i) {
            if (i % 1000 >= 990) {
                // A few registered one by one between the imports.
                const bool created =
                    postgres.createAccount(names[i], "$y$h", nameSkeleton(names[i]));
                EXPECT_EQ(sqlite.createAccount(names[i], "$y$h", nameSkeleton(names[i])), created);
                continue;
            }
            batch.push_back({names[i], "$y$h", "", 0});
            sqliteBatch.emplace_back(names[i], "$y$h");
            if (batch.size() == 990 || i + 1 == names.size()) {
                EXPECT_EQ(postgres.importAccounts(batch), sqlite.importAccounts(sqliteBatch));
                batch.clear();
                sqliteBatch.clear();
            }
        }
        std::vector<std::string> texts = {"a",           "e",
                                          ".",           "@",
                                          "an",          "a.",
                                          "ann",         "na.",
                                          "anna",        "a.zoe",
                                          "anna.",       "paul.paul",
                                          ".example",    "zoe.ex",
                                          "a.examiner4", "r49@x",
                                          "x.org",       "n.ida1",
                                          "a.example",   "e.exa",
                                          "iner.e",      "ben.mia1@box.e",
                                          "no such",     "abcdefghij",
                                          "cdefghij@x",  "7abcdefg.d"};
        for (int i = 0; i < 60; ++i) {
            const std::string& name = names[random() % names.size()];
            texts.push_back(name.substr(random() % name.size(), 1 + random() % 12));
        }
        size_t answered = 0;
        for (const std::string& text : texts)
            for (int limit : {1, 30, 100, 1000}) {
                const std::vector<std::string> found = postgres.search(text, limit);
                EXPECT_EQ(found, sqlite.search(text, limit)) << text << " " << limit;
                answered += found.size();
            }
        EXPECT_GT(answered, 10000u); // the texts are held by many, not by nobody
    }
    std::filesystem::remove_all(dir);
}
