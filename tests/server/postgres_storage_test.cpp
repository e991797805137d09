// The PostgreSQL storage on a real PostgreSQL server of the test's own: the
// schema laid out once by servers starting together, the bulk import, and
// the --db values that choose it.

#include "names.h"
#include "postgres_server.h"
#include "postgres_sql.h"
#include "postgres_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using sorvane::server::ImportedAccount;
using sorvane::server::isPostgresUri;
using sorvane::server::nameSkeleton;
using sorvane::server::PostgresStorage;
using sorvane::server::shownDatabase;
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
