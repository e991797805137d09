// Threads: every serving thread calls the storage (and its login throttle)
// at once. What they share is the pool of idle connections, guarded by
// poolMutex_; a borrowed connection belongs to one thread until it is given
// back. Nothing runs in the background: a connection is checked when it is
// borrowed, and the pool is closed with the storage. The mailbox listener
// has a connection of its own, used by the one thread that owns the listener.

#include "postgres_storage.h"

#include "names.h"
#include "postgres_sql.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace sorvane::server {

bool isPostgresUri(std::string_view database) {
    return database.starts_with("postgresql://") || database.starts_with("postgres://");
}

std::string shownDatabase(std::string_view database) {
    if (!isPostgresUri(database))
        return std::string(database);
    std::string shown(database);
    // postgresql://user:password@host/...
    const size_t authority = shown.find("://") + 3;
    const size_t end = std::min(shown.find_first_of("/?", authority), shown.size());
    const size_t at = shown.rfind('@', end);
    if (at != std::string::npos && at > authority) {
        const size_t colon = shown.find(':', authority);
        if (colon < at)
            shown.replace(colon + 1, at - colon - 1, "***");
    }
    // ...?password=secret&...
    for (size_t key = shown.find("password=", authority); key != std::string::npos;
         key = shown.find("password=", key + 1)) {
        if (shown[key - 1] != '?' && shown[key - 1] != '&')
            continue;
        const size_t value = key + 9;
        shown.replace(value, std::min(shown.find('&', value), shown.size()) - value, "***");
    }
    return shown;
}

namespace {

using Clock = std::chrono::steady_clock;

// How long a request's statement may wait for the database: a database that
// stopped answering costs a request this long, then the connection is given
// up and the request answered with an error.
constexpr auto kStatementTimeout = std::chrono::seconds(5);
// Laying out the schema may wait for another server doing the same.
constexpr auto kSchemaTimeout = std::chrono::seconds(60);
// Unless the URI says otherwise (connect_timeout=N).
constexpr const char* kConnectTimeoutSeconds = "5";
// Every this many failed logins, keys that no longer matter are deleted.
constexpr unsigned kForgetEvery = 1000;
// A text longer than five characters walks the lists of its rarest few
// five-character pieces. Every candidate they leave is read from the users
// table to check it against the whole text, which costs about a hundred times
// as much as reading another piece's id: "lars.evans3" left 745 candidates
// along its three rarest pieces, which all lie within "ars.eva", and 74 with
// a fourth. A piece many times more common than the rarest hardly narrows the
// candidates but is costly to read.
constexpr size_t kPiecesPerSearch = 4;
constexpr std::int64_t kPieceSpread = 16;
// A search reads about this many ids of its pieces' lists in its first step,
// and the rarest piece's list this many blocks at a time at most.
constexpr std::int64_t kIdsPerStep = 32768;
constexpr std::int64_t kMostBlocksAtOnce = 64;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("database: " + what);
}

std::string trimmed(const char* message) {
    std::string text = message ? message : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

using Result = std::unique_ptr<PGresult, void (*)(PGresult*)>;

Result noResult() {
    return Result(nullptr, PQclear);
}

// Statement parameters, all sent as text.
class Params {
public:
    Params& add(std::string_view text) {
        // PostgreSQL text cannot hold a NUL byte; the service never passes one.
        if (text.find('\0') != std::string_view::npos)
            fail("a value holds a NUL byte");
        values_.emplace_back(text);
        return *this;
    }
    Params& add(std::int64_t number) {
        values_.push_back(std::to_string(number));
        return *this;
    }
    int count() const { return static_cast<int>(values_.size()); }
    const char* const* pointers() {
        pointers_.clear();
        for (const std::string& v : values_)
            pointers_.push_back(v.c_str());
        return pointers_.data();
    }

private:
    std::vector<std::string> values_;
    std::vector<const char*> pointers_;
};

} // namespace

struct PostgresStorage::Connection {
    PGconn* conn = nullptr;
    // Set when the connection can no longer be trusted; it is then closed
    // instead of going back to the pool.
    bool broken = false;

    ~Connection() {
        if (conn)
            PQfinish(conn);
    }

    // Waits until the socket is ready for `events` or the deadline passes.
    void wait(short events, Clock::time_point deadline) {
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                broken = true;
                fail("no answer in time; the connection is given up");
            }
            pollfd p{PQsocket(conn), events, 0};
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r > 0)
                return;
            if (r < 0 && errno != EINTR) {
                broken = true;
                fail("poll failed");
            }
        }
    }

    [[noreturn]] void lost() {
        broken = true;
        fail(trimmed(PQerrorMessage(conn)));
    }

    // After a query was sent: its last result, once every result is in.
    // Throws on an error reply, a lost connection or the deadline.
    Result collect(Clock::time_point deadline) {
        for (;;) {
            const int flushed = PQflush(conn);
            if (flushed < 0)
                lost();
            if (flushed == 0)
                break;
            wait(POLLIN | POLLOUT, deadline);
            if (!PQconsumeInput(conn))
                lost();
        }
        Result last = noResult();
        std::string error;
        for (;;) {
            while (PQisBusy(conn)) {
                wait(POLLIN, deadline);
                if (!PQconsumeInput(conn))
                    lost();
            }
            PGresult* r = PQgetResult(conn);
            if (!r)
                break;
            const ExecStatusType status = PQresultStatus(r);
            if (status == PGRES_COPY_IN) {
                // Only importAccounts starts a COPY, and it takes it from here.
                return Result(r, PQclear);
            }
            if (status == PGRES_FATAL_ERROR || status == PGRES_BAD_RESPONSE ||
                status == PGRES_NONFATAL_ERROR) {
                if (error.empty())
                    error = trimmed(PQresultErrorMessage(r));
                PQclear(r);
                continue;
            }
            last.reset(r);
        }
        if (PQstatus(conn) != CONNECTION_OK)
            lost();
        if (!error.empty())
            fail(error);
        return last;
    }

    Result run(pgsql::Statement id, Params params = {},
               Clock::time_point deadline = Clock::now() + kStatementTimeout) {
        if (!PQsendQueryPrepared(conn, pgsql::kStatements[id].name, params.count(),
                                 params.pointers(), nullptr, nullptr, 0))
            lost();
        return collect(deadline);
    }

    // A statement that is not prepared, with parameters (planned for them).
    Result runUnnamed(const char* text, Params params = {},
                      Clock::time_point deadline = Clock::now() + kStatementTimeout) {
        if (!PQsendQueryParams(conn, text, params.count(), nullptr, params.pointers(), nullptr,
                               nullptr, 0))
            lost();
        return collect(deadline);
    }

    // Statements without parameters, several at once allowed (schema, transactions).
    Result exec(const char* text, Clock::time_point deadline = Clock::now() + kStatementTimeout) {
        if (!PQsendQuery(conn, text))
            lost();
        return collect(deadline);
    }

    // False when the database has spoken while nobody asked: it is going away
    // (a restart or shutdown announces itself so, and then closes the
    // connection), or the connection is already closed.
    bool usable() {
        if (broken || PQstatus(conn) != CONNECTION_OK)
            return false;
        pollfd p{PQsocket(conn), POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
};

namespace {

std::unique_ptr<PostgresStorage::Connection> connect(const std::string& uri) {
    // Later keywords win: the URI may set its own connect_timeout, but the
    // text always travels as UTF-8.
    // TCP keepalives keep an idle connection's path through firewalls and NAT
    // open, and tell a peer that vanished without a word within a minute and
    // a half, before a request finds the connection dead.
    const char* keys[] = {"connect_timeout", "application_name",    "keepalives",
                          "keepalives_idle", "keepalives_interval", "keepalives_count",
                          "dbname",          "client_encoding",     nullptr};
    const char* values[] = {kConnectTimeoutSeconds,
                            "sorvane-directory",
                            "1",
                            "60",
                            "10",
                            "3",
                            uri.c_str(),
                            "UTF8",
                            nullptr};
    auto connection = std::make_unique<PostgresStorage::Connection>();
    connection->conn = PQconnectdbParams(keys, values, 1);
    if (!connection->conn)
        fail("out of memory");
    if (PQstatus(connection->conn) != CONNECTION_OK)
        fail("cannot connect: " + trimmed(PQerrorMessage(connection->conn)));
    // Sends and waits go through poll, under the statement's deadline.
    if (PQsetnonblocking(connection->conn, 1) != 0)
        fail("cannot switch to non-blocking mode");
    return connection;
}

void prepareAll(PostgresStorage::Connection& connection) {
    connection.exec(pgsql::kConnectionSetup);
    for (const auto& [id, name, text] : pgsql::kStatements) {
        if (!PQsendPrepare(connection.conn, name, text, 0, nullptr))
            connection.lost();
        connection.collect(Clock::now() + kStatementTimeout);
    }
}

void listAllPieces(PostgresStorage::Connection& c, Clock::time_point deadline);

// Lays out the schema on a new database, under a lock that makes a second
// server starting at the same moment wait and then find it done.
void migrate(PostgresStorage::Connection& connection) {
    const auto deadline = Clock::now() + kSchemaTimeout;
    connection.exec("BEGIN", deadline);
    try {
        connection.runUnnamed(pgsql::kTakeSchemaLock, Params().add(pgsql::kSchemaLock), deadline);
        Result encoding = connection.exec("SHOW server_encoding", deadline);
        const std::string serverEncoding = PQgetvalue(encoding.get(), 0, 0);
        if (serverEncoding != "UTF8")
            fail("the database's encoding is " + serverEncoding +
                 ", not UTF8 (CREATE DATABASE ... ENCODING 'UTF8')");
        Result exists = connection.exec(pgsql::kSchemaExists, deadline);
        int found = 1;
        if (std::string_view(PQgetvalue(exists.get(), 0, 0)) != "t") {
            connection.exec(pgsql::kCreateSchema, deadline);
        } else {
            Result version = connection.exec(pgsql::kReadSchemaVersion, deadline);
            found = std::atoi(PQgetvalue(version.get(), 0, 0));
            if (found > pgsql::kSchemaVersion)
                fail("the database has schema version " + std::to_string(found) +
                     ", newer than this server's " + std::to_string(pgsql::kSchemaVersion));
        }
        if (found < 2) {
            connection.exec(pgsql::kUpgradeToVersion2, deadline);
            Result all = connection.exec(pgsql::kSelectWithoutSkeleton, deadline);
            for (int i = 0; i < PQntuples(all.get()); ++i)
                connection.runUnnamed(
                    pgsql::kSetSkeleton,
                    Params()
                        .add(std::int64_t{std::stoll(PQgetvalue(all.get(), i, 0))})
                        .add(nameSkeleton(PQgetvalue(all.get(), i, 1))),
                    deadline);
        }
        if (found < 3)
            connection.exec(pgsql::kUpgradeToVersion3, deadline);
        if (found < 4)
            connection.exec(pgsql::kUpgradeToVersion4, deadline);
        if (found < 5)
            connection.exec(pgsql::kUpgradeToVersion5, deadline);
        if (found < 6) {
            connection.exec(pgsql::kUpgradeToVersion6, deadline);
            // Listing a million accounts takes about a minute.
            listAllPieces(connection, Clock::now() + std::chrono::hours(1));
        }
        connection.exec("COMMIT", deadline);
    } catch (...) {
        if (!connection.broken)
            PQclear(PQexec(connection.conn, "ROLLBACK"));
        throw;
    }
}

std::string text(const Result& r, int row, int column) {
    return std::string(PQgetvalue(r.get(), row, column),
                       static_cast<size_t>(PQgetlength(r.get(), row, column)));
}

std::int64_t number(const Result& r, int row, int column) {
    return std::stoll(PQgetvalue(r.get(), row, column));
}

int rows(const Result& r) {
    return r ? PQntuples(r.get()) : 0;
}

// COPY's text format: a backslash escapes the column and row separators.
void appendCopyField(std::string& out, std::string_view value) {
    for (char c : value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
}

// Arrays as statement parameters ('{...}'), each element quoted.
std::string quotedArray(const std::vector<std::string>& items) {
    std::string text = "{";
    for (const std::string& item : items) {
        text += text.size() > 1 ? ",\"" : "\"";
        for (char c : item) {
            if (c == '"' || c == '\\')
                text += '\\';
            text += c;
        }
        text += '"';
    }
    return text + "}";
}

template <class Number> std::string numberArray(const std::vector<Number>& items) {
    std::string text = "{";
    for (const Number item : items)
        text.append(text.size() > 1 ? "," : "").append(std::to_string(item));
    return text + "}";
}

// bytea's text form.
std::string byteaText(std::string_view bytes) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string text = "\\x";
    for (unsigned char c : bytes) {
        text += hex[c >> 4];
        text += hex[c & 15];
    }
    return text;
}

std::string byteaBytes(std::string_view text) {
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::string bytes;
    for (size_t i = 2; i + 1 < text.size(); i += 2)
        bytes += static_cast<char>(nibble(text[i]) << 4 | nibble(text[i + 1]));
    return bytes;
}

// A block's ids (kUpgradeToVersion6): distances as unsigned LEB128.
void appendDistance(std::string& out, std::uint64_t distance) {
    do {
        const auto low = static_cast<unsigned char>(distance & 0x7F);
        distance >>= 7;
        out += static_cast<char>(distance ? low | 0x80 : low);
    } while (distance);
}

void decodeBlock(std::int64_t firstId, std::string_view bytes, std::vector<std::int64_t>& out) {
    std::int64_t id = firstId;
    std::uint64_t distance = 0;
    int shift = 0;
    for (unsigned char c : bytes) {
        distance |= static_cast<std::uint64_t>(c & 0x7F) << shift;
        shift += 7;
        if (c & 0x80)
            continue;
        id += static_cast<std::int64_t>(distance);
        out.push_back(id);
        distance = 0;
        shift = 0;
    }
}

// Every distinct piece of one to five characters of `key`.
std::vector<std::string> namePieces(std::string_view key) {
    const std::vector<std::string_view> chars = characters(key);
    std::vector<std::string> out;
    for (size_t length = 1; length <= 5; ++length)
        for (size_t i = 0; i + length <= chars.size(); ++i) {
            const char* end = chars[i + length - 1].data() + chars[i + length - 1].size();
            out.emplace_back(chars[i].data(), static_cast<size_t>(end - chars[i].data()));
        }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Lists new accounts (ids ascending, after every id listed so far) under their
// pieces: each piece's last block filled up, then new blocks. Runs under
// kLockPieces. Statements go unprepared: the upgrade lists the accounts before
// any is prepared.
void listPieces(PostgresStorage::Connection& c,
                const std::vector<std::pair<std::int64_t, std::string>>& accounts,
                Clock::time_point deadline) {
    std::unordered_map<std::string, std::vector<std::int64_t>> lists;
    for (const auto& [id, key] : accounts)
        for (std::string& piece : namePieces(key))
            lists[std::move(piece)].push_back(id);
    if (lists.empty())
        return;
    std::vector<std::string> pieces;
    std::vector<std::int64_t> counts;
    for (const auto& [piece, ids] : lists) {
        pieces.push_back(piece);
        counts.push_back(static_cast<std::int64_t>(ids.size()));
    }
    const auto& statement = [](pgsql::Statement id) { return pgsql::kStatements[id].text; };
    Result last = c.runUnnamed(statement(pgsql::LastPieceBlocks), Params().add(quotedArray(pieces)),
                               deadline);
    struct Block {
        std::int64_t first, last;
        int accounts;
    };
    std::unordered_map<std::string, Block> ends;
    for (int i = 0; i < rows(last); ++i)
        ends[text(last, i, 0)] = {number(last, i, 1), number(last, i, 2),
                                  static_cast<int>(number(last, i, 3))};
    // Columns of the blocks that grow and of the new ones.
    struct Blocks {
        std::vector<std::string> pieces, bytes;
        std::vector<std::int64_t> firsts, lasts;
        std::vector<int> accounts;
        void add(const std::string& piece, std::int64_t first, std::int64_t last, int count,
                 const std::string& ids) {
            pieces.push_back(piece);
            firsts.push_back(first);
            lasts.push_back(last);
            accounts.push_back(count);
            bytes.push_back(byteaText(ids));
        }
        Params params() const {
            return Params()
                .add(quotedArray(pieces))
                .add(numberArray(firsts))
                .add(numberArray(lasts))
                .add(numberArray(accounts))
                .add(quotedArray(bytes));
        }
    } grown, added;
    for (const auto& [piece, ids] : lists) {
        size_t next = 0;
        const auto end = ends.find(piece);
        if (end != ends.end() && end->second.accounts < pgsql::kPieceBlockIds) {
            std::string more;
            std::int64_t previous = end->second.last;
            int count = 0;
            for (; next < ids.size() && end->second.accounts + count < pgsql::kPieceBlockIds;
                 ++next, ++count) {
                appendDistance(more, static_cast<std::uint64_t>(ids[next] - previous));
                previous = ids[next];
            }
            grown.add(piece, end->second.first, previous, count, more);
        }
        while (next < ids.size()) {
            std::string block;
            const std::int64_t first = ids[next];
            std::int64_t previous = first;
            int count = 0;
            for (; next < ids.size() && count < pgsql::kPieceBlockIds; ++next, ++count) {
                appendDistance(block, static_cast<std::uint64_t>(ids[next] - previous));
                previous = ids[next];
            }
            added.add(piece, first, previous, count, block);
        }
    }
    if (!grown.pieces.empty())
        c.runUnnamed(statement(pgsql::AppendToPieceBlocks), grown.params(), deadline);
    if (!added.pieces.empty())
        c.runUnnamed(statement(pgsql::InsertPieceBlocks), added.params(), deadline);
    c.runUnnamed(statement(pgsql::CountPieces),
                 Params().add(quotedArray(pieces)).add(numberArray(counts)), deadline);
}

// Lists every account of a database upgraded from version 5, a batch at a time.
void listAllPieces(PostgresStorage::Connection& c, Clock::time_point deadline) {
    constexpr std::int64_t kBatch = 100000;
    std::int64_t after = 0;
    for (;;) {
        Result batch =
            c.runUnnamed(pgsql::kAccountsAfter, Params().add(after).add(kBatch), deadline);
        std::vector<std::pair<std::int64_t, std::string>> accounts;
        for (int i = 0; i < rows(batch); ++i)
            accounts.emplace_back(number(batch, i, 0), text(batch, i, 1));
        if (accounts.empty())
            return;
        listPieces(c, accounts, deadline);
        after = accounts.back().first;
    }
}

} // namespace

class PostgresStorage::Lease {
public:
    Lease(PostgresStorage& owner, std::unique_ptr<Connection> connection)
        : owner_(owner), connection_(std::move(connection)) {}
    ~Lease() {
        if (connection_ && !connection_->broken)
            owner_.giveBack(std::move(connection_));
        else if (connection_)
            owner_.dropIdle();
    }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection& operator*() { return *connection_; }
    Connection* operator->() { return connection_.get(); }

private:
    PostgresStorage& owner_;
    std::unique_ptr<Connection> connection_;
};

namespace {

std::string randomTag() {
    std::random_device random;
    char text[17];
    std::snprintf(text, sizeof text, "%08x%08x", random(), random());
    return text;
}

std::int64_t milliseconds(std::chrono::milliseconds span) {
    return span.count();
}

// '{1,2,3}': an array parameter of numbers or of hex ids, which need no quotes.
template <class List> std::string arrayText(const List& items) {
    std::ostringstream text;
    text << '{';
    for (const auto& item : items)
        text << (&item == &*std::begin(items) ? "" : ",") << item;
    text << '}';
    return text.str();
}

} // namespace

PostgresStorage::PostgresStorage(std::string uri) : uri_(std::move(uri)), tag_(randomTag()) {
    auto connection = connect(uri_);
    migrate(*connection);
    prepareAll(*connection);
    idle_.push_back(std::move(connection));
}

PostgresStorage::~PostgresStorage() = default;

PostgresStorage::Lease PostgresStorage::borrow() {
    for (;;) {
        std::unique_ptr<Connection> connection;
        {
            std::lock_guard lock(poolMutex_);
            if (idle_.empty())
                break;
            connection = std::move(idle_.back());
            idle_.pop_back();
        }
        if (connection->usable())
            return Lease(*this, std::move(connection));
        // Closed here; after a restart every idle connection goes this way.
    }
    auto connection = connect(uri_);
    prepareAll(*connection);
    return Lease(*this, std::move(connection));
}

void PostgresStorage::giveBack(std::unique_ptr<Connection> connection) {
    std::lock_guard lock(poolMutex_);
    idle_.push_back(std::move(connection));
}

void PostgresStorage::dropIdle() {
    std::vector<std::unique_ptr<Connection>> idle;
    {
        std::lock_guard lock(poolMutex_);
        idle.swap(idle_);
    }
}

template <class Read> auto PostgresStorage::reading(Read read) {
    {
        auto lease = borrow();
        try {
            return read(*lease);
        } catch (const std::runtime_error&) {
            if (!lease->broken)
                throw;
        }
    }
    auto connection = connect(uri_);
    prepareAll(*connection);
    Lease lease(*this, std::move(connection));
    return read(*lease);
}

bool PostgresStorage::createAccount(std::string_view name, std::string_view passwordHash,
                                    std::string_view skeleton) {
    auto lease = borrow();
    const std::string key = asciiLower(name);
    Connection& c = *lease;
    c.exec("BEGIN");
    try {
        const auto deadline = Clock::now() + kStatementTimeout;
        c.runUnnamed(pgsql::kLockSkeleton,
                     Params().add(std::int64_t{pgsql::kSkeletonLockClass}).add(skeleton), deadline);
        c.runUnnamed(pgsql::kLockPieces, Params().add(pgsql::kPiecesLock), deadline);
        Result r = c.run(pgsql::InsertUser,
                         Params().add(name).add(key).add(passwordHash).add(skeleton), deadline);
        if (rows(r) == 1)
            listPieces(c, {{number(r, 0, 0), key}}, deadline);
        c.exec("COMMIT");
        return rows(r) == 1;
    } catch (...) {
        if (!c.broken)
            PQclear(PQexec(c.conn, "ROLLBACK"));
        throw;
    }
}

std::optional<Account> PostgresStorage::account(std::string_view name) {
    Result r = reading(
        [&](Connection& c) { return c.run(pgsql::SelectAccount, Params().add(asciiLower(name))); });
    if (rows(r) == 0)
        return std::nullopt;
    Account a;
    a.id = number(r, 0, 0);
    a.name = text(r, 0, 1);
    a.passwordHash = text(r, 0, 2);
    if (!PQgetisnull(r.get(), 0, 3))
        a.loginOrigin = text(r, 0, 3);
    a.loginTokenHash = text(r, 0, 4);
    a.identityKey = text(r, 0, 5);
    return a;
}

void PostgresStorage::recordLogin(UserId user, const PeerAddress& address, std::string_view origin,
                                  std::string_view tokenHash) {
    auto lease = borrow();
    lease->run(pgsql::RecordLogin, Params()
                                       .add(user)
                                       .add(address.ip)
                                       .add(std::int64_t{address.port})
                                       .add(origin)
                                       .add(tokenHash)
                                       .add(address.identityKey));
}

std::optional<PeerAddress> PostgresStorage::peerAddress(std::string_view name) {
    Result r = reading([&](Connection& c) {
        return c.run(pgsql::SelectPeerAddress,
                     Params().add(asciiLower(name)).add(milliseconds(mailbox::kFetchSeenFor)));
    });
    if (rows(r) == 0)
        return std::nullopt;
    return PeerAddress{text(r, 0, 0), static_cast<int>(number(r, 0, 1)), text(r, 0, 2),
                       text(r, 0, 3) == "t"};
}

std::vector<std::string> PostgresStorage::friends(UserId user) {
    Result r =
        reading([&](Connection& c) { return c.run(pgsql::SelectFriends, Params().add(user)); });
    std::vector<std::string> names;
    for (int i = 0; i < rows(r); ++i)
        names.push_back(text(r, i, 0));
    return names;
}

void PostgresStorage::addFriend(UserId user, UserId friendId) {
    auto lease = borrow();
    lease->run(pgsql::InsertFriend, Params().add(user).add(friendId));
}

void PostgresStorage::removeFriend(UserId user, UserId friendId) {
    auto lease = borrow();
    lease->run(pgsql::DeleteFriend, Params().add(user).add(friendId));
}

std::optional<Profile> PostgresStorage::profile(std::string_view name) {
    Result r = reading(
        [&](Connection& c) { return c.run(pgsql::SelectProfile, Params().add(asciiLower(name))); });
    if (rows(r) == 0)
        return std::nullopt;
    Profile p;
    p.name = text(r, 0, 0);
    for (int i = 0; i < 8; ++i)
        p.fields[static_cast<size_t>(i)] = text(r, 0, i + 1);
    return p;
}

void PostgresStorage::storeProfile(UserId user, const ProfileFields& fields) {
    Params params;
    params.add(user);
    for (const std::string& field : fields)
        params.add(field);
    auto lease = borrow();
    lease->run(pgsql::UpdateProfile, std::move(params));
}

std::vector<std::string> PostgresStorage::search(std::string_view text, int limit) {
    if (text.empty() || limit <= 0)
        return {};
    const std::string needle = asciiLower(text);
    const std::vector<std::string_view> chars = characters(needle);
    // A text of up to five characters is a piece itself; a longer one is
    // looked for along its five-character pieces.
    std::vector<std::string> pieces;
    if (chars.size() <= 5) {
        pieces.push_back(needle);
    } else {
        for (size_t i = 0; i + 5 <= chars.size(); ++i) {
            const char* end = chars[i + 4].data() + chars[i + 4].size();
            pieces.emplace_back(chars[i].data(), static_cast<size_t>(end - chars[i].data()));
        }
        std::sort(pieces.begin(), pieces.end());
        pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    }
    return reading([&](Connection& c) {
        std::vector<std::string> names;
        std::vector<std::string> walked = pieces;
        // Every id of a text's own list holds it: the first blocks answer
        // it. A longer text is usually rare, so its rarest piece's whole
        // list is read at once where it is not long: each round trip to the
        // database costs more than the few blocks it would spare.
        std::int64_t blocks = (limit + pgsql::kPieceBlockIds - 1) / pgsql::kPieceBlockIds + 1;
        if (pieces.size() > 1) {
            Result counts = c.run(pgsql::PieceCounts, Params().add(quotedArray(pieces)));
            if (rows(counts) < static_cast<int>(pieces.size()))
                return names; // no name holds one of the pieces
            std::vector<std::pair<std::int64_t, std::string>> counted;
            for (int i = 0; i < rows(counts); ++i)
                counted.emplace_back(number(counts, i, 1), server::text(counts, i, 0));
            std::sort(counted.begin(), counted.end());
            walked.clear();
            std::int64_t walkedIds = 0;
            for (size_t i = 0; i < counted.size() && i < kPiecesPerSearch &&
                               counted[i].first <= counted[0].first * kPieceSpread;
                 ++i) {
                walked.push_back(counted[i].second);
                walkedIds += counted[i].first;
            }
            // The rarest list whole where that reads few ids of the others.
            blocks = std::clamp(
                std::min(counted[0].first / pgsql::kPieceBlockIds + 2,
                         kIdsPerStep * counted[0].first / (walkedIds * pgsql::kPieceBlockIds)),
                std::int64_t{2}, kMostBlocksAtOnce);
        }
        const std::vector<std::string> others(walked.begin() + 1, walked.end());
        const std::string othersArray = quotedArray(others);
        // The rarest piece's blocks, more each time round.
        std::int64_t after = 0;
        std::vector<std::int64_t> candidates, beside, shared;
        while (static_cast<int>(names.size()) < limit) {
            Result r = c.run(pgsql::PieceBlocksAround,
                             Params().add(walked[0]).add(after).add(blocks).add(othersArray));
            candidates.clear();
            std::int64_t mine = 0;
            for (int i = 0; i < rows(r); ++i)
                if (server::text(r, i, 0) == walked[0]) {
                    decodeBlock(number(r, i, 1), byteaBytes(server::text(r, i, 3)), candidates);
                    after = number(r, i, 1);
                    ++mine;
                }
            if (candidates.empty())
                break;
            for (const std::string& other : others) {
                beside.clear();
                for (int i = 0; i < rows(r); ++i)
                    if (server::text(r, i, 0) == other)
                        decodeBlock(number(r, i, 1), byteaBytes(server::text(r, i, 3)), beside);
                shared.clear();
                std::set_intersection(candidates.begin(), candidates.end(), beside.begin(),
                                      beside.end(), std::back_inserter(shared));
                candidates.swap(shared);
            }
            // Most candidates of a common text hold it: a few more than the
            // answer lacks are checked at a time, oldest first.
            for (size_t from = 0;
                 from < candidates.size() && static_cast<int>(names.size()) < limit;) {
                const size_t lacking = static_cast<size_t>(limit) - names.size();
                const size_t count =
                    std::min(candidates.size() - from, std::max<size_t>(64, 4 * lacking));
                const std::vector<std::int64_t> checked(
                    candidates.begin() + static_cast<std::ptrdiff_t>(from),
                    candidates.begin() + static_cast<std::ptrdiff_t>(from + count));
                from += count;
                Result found =
                    c.run(pgsql::CheckCandidates, Params()
                                                      .add(numberArray(checked))
                                                      .add(needle)
                                                      .add(static_cast<std::int64_t>(lacking)));
                for (int i = 0; i < rows(found); ++i)
                    names.push_back(server::text(found, i, 0));
            }
            if (mine < blocks)
                break;
            blocks = std::min<std::int64_t>(blocks * 2, kMostBlocksAtOnce);
        }
        return names;
    });
}

size_t PostgresStorage::importAccounts(const std::vector<ImportedAccount>& accounts) {
    auto lease = borrow();
    Connection& c = *lease;
    // No deadline worth the name: a million accounts take minutes.
    const auto deadline = Clock::now() + std::chrono::hours(24);
    c.exec("BEGIN", deadline);
    try {
        c.runUnnamed(pgsql::kLockPieces, Params().add(pgsql::kPiecesLock), deadline);
        c.exec(pgsql::kCreateImportTable, deadline);
        Result copying = c.exec(pgsql::kCopyImport, deadline);
        if (!copying || PQresultStatus(copying.get()) != PGRES_COPY_IN)
            fail("COPY did not start");
        // Blocking while the rows stream out; the deadlines above are for answers.
        PQsetnonblocking(c.conn, 0);
        std::string chunk;
        std::int64_t seq = 0;
        for (const ImportedAccount& a : accounts) {
            chunk += std::to_string(seq++);
            chunk += '\t';
            appendCopyField(chunk, a.name);
            chunk += '\t';
            appendCopyField(chunk, asciiLower(a.name));
            chunk += '\t';
            appendCopyField(chunk, a.passwordHash);
            chunk += '\t';
            if (a.ip.empty()) {
                chunk += "\\N\t\\N\t";
            } else {
                appendCopyField(chunk, a.ip);
                chunk += '\t';
                chunk += std::to_string(a.port);
                chunk += '\t';
            }
            appendCopyField(chunk, nameSkeleton(a.name));
            chunk += '\n';
            if (chunk.size() >= 1 << 16 || &a == &accounts.back()) {
                if (PQputCopyData(c.conn, chunk.data(), static_cast<int>(chunk.size())) != 1)
                    c.lost();
                chunk.clear();
            }
        }
        if (PQputCopyEnd(c.conn, nullptr) != 1)
            c.lost();
        PQsetnonblocking(c.conn, 1);
        c.collect(deadline);
        Result inserted = c.exec(pgsql::kInsertImported, deadline);
        std::vector<std::pair<std::int64_t, std::string>> created;
        for (int i = 0; i < rows(inserted); ++i)
            created.emplace_back(number(inserted, i, 0), text(inserted, i, 1));
        std::sort(created.begin(), created.end());
        listPieces(c, created, deadline);
        c.exec("COMMIT", deadline);
        return created.size();
    } catch (...) {
        // A failed import leaves the connection in no state worth keeping.
        c.broken = true;
        throw;
    }
}

// Failed logins in the database: every server on it counts into the same rows.
class PostgresStorage::Throttle final : public LoginThrottle {
public:
    Throttle(PostgresStorage& storage, Settings settings)
        : storage_(storage), settings_(settings) {}

    bool refuses(std::string_view name, std::string_view address, bool ownersAddress) override {
        if (settings_.limit <= 0 && settings_.accountLimit <= 0)
            return false;
        Result r = storage_.reading([&](Connection& c) {
            return c.run(pgsql::LoginPaused,
                         Params()
                             .add(pairKey(name, address))
                             .add("a:" + std::string(address))
                             .add(ownersAddress ? std::string() : nameKey(name)));
        });
        return number(r, 0, 0) > 0;
    }

    void failed(std::string_view name, std::string_view address) override {
        const struct {
            std::string key;
            int limit;
            std::chrono::milliseconds window, pause;
        } counts[] = {
            {pairKey(name, address), settings_.limit, settings_.window, settings_.pause},
            {"a:" + std::string(address), settings_.limit, settings_.window, settings_.pause},
            {nameKey(name), settings_.accountLimit, settings_.accountWindow,
             settings_.accountPause},
        };
        auto lease = storage_.borrow();
        for (const auto& count : counts)
            if (count.limit > 0)
                lease->run(pgsql::LoginFailed, Params()
                                                   .add(count.key)
                                                   .add(std::int64_t{count.window.count()})
                                                   .add(std::int64_t{count.limit})
                                                   .add(std::int64_t{count.pause.count()}));
        // With the longer window: a key kept a little longer does no harm.
        if (++failures_ % kForgetEvery == 0)
            lease->run(pgsql::ForgetOldLoginFailures,
                       Params().add(std::int64_t{
                           std::max(settings_.window, settings_.accountWindow).count()}));
    }

    void succeeded(std::string_view name, std::string_view address) override {
        if (settings_.limit <= 0)
            return;
        auto lease = storage_.borrow();
        lease->run(pgsql::LoginSucceeded, Params().add(pairKey(name, address)));
    }

private:
    static std::string nameKey(std::string_view name) { return "c:" + asciiLower(name); }
    static std::string pairKey(std::string_view name, std::string_view address) {
        return "p:" + std::string(address) + " " + asciiLower(name);
    }

    PostgresStorage& storage_;
    Settings settings_;
    std::atomic<unsigned> failures_{0};
};

std::unique_ptr<LoginThrottle>
PostgresStorage::loginThrottle(const LoginThrottle::Settings& settings) {
    return std::make_unique<Throttle>(*this, settings);
}

Deposit PostgresStorage::deposit(UserId sender, UserId recipient, std::string_view sealedTo,
                                 std::string_view id, std::string_view sealedText) {
    auto lease = borrow();
    Connection& c = *lease;
    c.exec("BEGIN");
    try {
        c.runUnnamed(pgsql::kLockMailbox,
                     Params().add(std::int64_t{pgsql::kMailboxLockClass}).add(recipient));
        Deposit result = Deposit::Stored;
        if (rows(c.run(pgsql::IsFriend, Params().add(recipient).add(sender))) == 0) {
            result = Deposit::NotAFriend;
        } else if (rows(c.run(pgsql::LineDeposited, Params().add(id).add(sender))) != 0) {
            result = Deposit::Repeated;
        } else {
            Result counts = c.run(pgsql::MailboxCounts, Params().add(recipient).add(sender));
            if (number(counts, 0, 0) >= mailbox::kLinesPerRecipient ||
                number(counts, 0, 1) + static_cast<std::int64_t>(sealedText.size()) >
                    mailbox::kBytesPerRecipient ||
                number(counts, 0, 2) >= mailbox::kLinesPerSender)
                result = Deposit::Full;
        }
        if (result == Deposit::Stored) {
            c.run(pgsql::InsertLine, Params()
                                         .add(recipient)
                                         .add(sender)
                                         .add(id)
                                         .add(sealedTo)
                                         .add(static_cast<std::int64_t>(sealedText.size()))
                                         .add(sealedText));
            c.run(pgsql::Notify, Params().add("d " + tag_ + " " + std::to_string(recipient)));
        }
        c.exec(result == Deposit::Stored ? "COMMIT" : "ROLLBACK");
        return result;
    } catch (...) {
        if (!c.broken)
            PQclear(PQexec(c.conn, "ROLLBACK"));
        throw;
    }
}

void PostgresStorage::acknowledge(UserId user, const std::vector<std::string>& ids) {
    if (ids.empty())
        return;
    auto lease = borrow();
    lease->run(pgsql::AcknowledgeLines, Params().add(user).add(arrayText(ids)));
}

std::vector<MailboxLine> PostgresStorage::waitingLines(UserId user, std::string_view sealedTo,
                                                       int limit) {
    Result r = reading([&](Connection& c) {
        return c.run(pgsql::WaitingLines, Params()
                                              .add(user)
                                              .add(sealedTo)
                                              .add(std::int64_t{limit})
                                              .add(milliseconds(mailbox::kKeptFor)));
    });
    std::vector<MailboxLine> lines;
    for (int i = 0; i < rows(r); ++i)
        lines.push_back({text(r, i, 0), text(r, i, 1), text(r, i, 2)});
    return lines;
}

void PostgresStorage::announceFetch(UserId user) {
    auto lease = borrow();
    lease->run(pgsql::Notify, Params().add("f " + tag_ + " " + std::to_string(user)));
}

void PostgresStorage::recordFetches(const std::vector<UserId>& users) {
    if (users.empty())
        return;
    auto lease = borrow();
    lease->run(pgsql::RecordFetches, Params().add(arrayText(users)));
}

void PostgresStorage::expireMailbox() {
    auto lease = borrow();
    lease->run(pgsql::ExpireLines, Params().add(milliseconds(mailbox::kKeptFor)));
}

class PostgresStorage::Listener final : public MailboxListener {
public:
    Listener(std::string uri, std::string ownTag)
        : uri_(std::move(uri)), ownTag_(std::move(ownTag)) {}

    std::string connect() override {
        connection_.reset();
        try {
            auto connection = server::connect(uri_);
            connection->exec(pgsql::kListen);
            connection_ = std::move(connection);
            return {};
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    int descriptor() const override { return connection_ ? PQsocket(connection_->conn) : -1; }

    bool take(std::vector<MailboxNews>& news) override {
        if (!connection_)
            return false;
        if (!PQconsumeInput(connection_->conn) || PQstatus(connection_->conn) != CONNECTION_OK) {
            connection_.reset();
            return false;
        }
        while (PGnotify* notice = PQnotifies(connection_->conn)) {
            std::istringstream payload(notice->extra);
            std::string kind, tag;
            UserId user = 0;
            if (payload >> kind >> tag >> user && tag != ownTag_ && (kind == "d" || kind == "f"))
                news.push_back(
                    {kind == "d" ? MailboxNews::Deposited : MailboxNews::FetchBegun, user});
            PQfreemem(notice);
        }
        return true;
    }

private:
    std::string uri_;
    std::string ownTag_;
    std::unique_ptr<Connection> connection_;
};

std::unique_ptr<MailboxListener> PostgresStorage::mailboxListener() {
    return std::make_unique<Listener>(uri_, tag_);
}

} // namespace sorvane::server
