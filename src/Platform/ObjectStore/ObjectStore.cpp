/*
 * Keeps the records of an object model in a SQLite database: it builds the schema from the model,
 * hands out primary keys, and reads and writes rows. Reads and writes share one connection and its
 * cached statements under mutex_, and SQLite's exceptions leave as StoreError. Changes go through
 * write(), which gives its body a Writer and commits everything in one transaction. After a
 * commit, a hook looks at the size of the write-ahead log and has a second connection, on its own
 * thread, copy it back into the file. A store that could not be opened still exists, but its row
 * reads and writes throw the error of the opening.
 */
#include "Platform/ObjectStore/ObjectStore.h"

#include "Platform/ObjectStore/ObjectStoreError.h"
#include "Platform/ObjectStore/ViewEpoch.h"
#include "Platform/Log.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include <pthread.h>
#include <sqlite3.h>

namespace quorvia {

namespace {

// Keys written ahead per table: Z_MAX runs ahead of the keys in use by at most this many.
constexpr std::int64_t kKeyBlock = 1024;

// In bytes, so 4 MiB. Without a limit the log file would keep the largest size it ever reached.
constexpr std::int64_t kJournalSizeLimit = 4 * 1024 * 1024;

// Pages in the log after which the checkpoint thread copies it back (SQLite's own automatic
// point), and after which a commit does so itself because that thread has fallen behind.
constexpr int kCheckpointPages = 1000;
// Must stay above kCheckpointPages: afterCommit() tests this one first, and with a lower value the
// thread would not be asked at all.
constexpr int kCommitCheckpointPages = 1600;

// The names decide SQLite's column affinity. TIMESTAMP gets a numeric one, under which a whole
// number of seconds may be stored as an integer; readColumn() asks for a double and gets the same
// value back.
const char* sqlType(const PropertyDescription& p)
{
    if (p.isRelationship)
        return "INTEGER";
    switch (p.type) {
    case AttributeType::Integer:
    case AttributeType::Boolean: return "INTEGER";
    case AttributeType::Double: return "FLOAT";
    case AttributeType::Date: return "TIMESTAMP";
    case AttributeType::String: return "VARCHAR";
    }
    return "";
}

// The type held by the value decides the binding, not the type declared for the column. An empty
// value is bound as NULL, which readColumn() turns back into an empty value.
void bindValue(SQLite::Statement& s, int index, const AttributeValue& v)
{
    if (auto i = std::get_if<std::int64_t>(&v))
        s.bind(index, static_cast<int64_t>(*i));
    else if (auto d = std::get_if<double>(&v))
        s.bind(index, *d);
    else if (auto t = std::get_if<Date>(&v))
        s.bind(index, t->seconds);
    else if (auto str = std::get_if<std::string>(&v))
        s.bind(index, *str);
    else
        s.bind(index);
}

// Binds `parameters` to the statement's slots from the first on.
void bindAll(SQLite::Statement& s, const std::vector<AttributeValue>& parameters)
{
    for (std::size_t i = 0; i < parameters.size(); ++i)
        bindValue(s, static_cast<int>(i) + 1, parameters[i]);
}

AttributeValue readColumn(SQLite::Statement& s, int index, const PropertyDescription& p)
{
    auto column = s.getColumn(index);
    // Tested before the type, because SQLite would convert NULL into 0 or an empty string and an
    // absent value would look like a set one.
    if (column.isNull())
        return {};
    if (p.isRelationship)
        return AttributeValue{static_cast<std::int64_t>(column.getInt64())};
    switch (p.type) {
    case AttributeType::Integer:
    case AttributeType::Boolean: return AttributeValue{static_cast<std::int64_t>(column.getInt64())};
    case AttributeType::Double: return AttributeValue{column.getDouble()};
    case AttributeType::Date: return AttributeValue{Date{column.getDouble()}};
    case AttributeType::String: return AttributeValue{column.getString()};
    }
    return {};
}

// For results that no property describes: the type comes from the stored value itself, so booleans
// and dates arrive as plain numbers.
AttributeValue readAny(SQLite::Statement& s, int index)
{
    auto column = s.getColumn(index);
    if (column.isInteger())
        return AttributeValue{static_cast<std::int64_t>(column.getInt64())};
    if (column.isFloat())
        return AttributeValue{column.getDouble()};
    if (column.isText() || column.isBlob())
        return AttributeValue{column.getString()};
    return {};
}

std::string makeUUID()
{
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1)
        throw QVException(kQVIllegalStateException, "no random bytes for a store identifier");
    // Marks the random bytes as a version 4 UUID: the upper half of byte 6 becomes 4, the top two
    // bits of byte 8 become 10. A byte 6 of AB turns into 4B, a byte 8 of FF into BF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                       b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// Only SQLite's own exceptions are translated; a StoreError or an exception from a caller's body
// passes through unchanged.
template <class F>
auto guarded(F&& f) -> decltype(f())
{
    try {
        return f();
    } catch (const SQLite::Exception& e) {
        throw StoreError(objectStoreError(ObjectStoreErrorCode::SQLiteFailure, e.what()));
    }
}

}  // namespace

// A checkpoint flushes the log and the file to disk; run inside a commit it held up whoever
// committed, the main thread's small saves included. Here it runs on a connection and thread of
// its own: a passive checkpoint copies what is committed while commits go on appending.
class ObjectStore::Checkpointer {
public:
    // When the file cannot be opened, the exception leaves before there is a thread to join, and
    // startCheckpointer() goes on without one.
    explicit Checkpointer(const std::string& path)
        : db_(path, SQLite::OPEN_READWRITE | SQLite::OPEN_FULLMUTEX), thread_([this] { run(); })
    {
    }
    ~Checkpointer()
    {
        {
            // Set under the lock so that the change cannot fall between the thread's test of its
            // condition and its going to sleep, where the wakeup would be lost.
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wakeup_.notify_one();
        // Waits for a checkpoint in progress to end. A request that has not started is dropped,
        // because run() tests stopping_ first.
        thread_.join();
    }
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    // Only raises a flag, so a commit does not wait for the copying. Requests made while a
    // checkpoint runs merge into one further round.
    void request()
    {
        {
            std::lock_guard lock(mutex_);
            requested_ = true;
        }
        wakeup_.notify_one();
    }

    // The writing connection's commit hook.
    static int afterCommit(void* self, sqlite3* db, const char* name, int pages)
    {
        // This is the pointer handed to sqlite3_wal_hook, so the hook has to be removed before the
        // object goes; stopCheckpointer() does it in that order.
        auto* checkpointer = static_cast<Checkpointer*>(self);
        // The hook gets the number of pages now in the log. At 500 nothing happens, at 1200 the
        // thread is woken, at 1700 the committing thread copies the log itself.
        if (pages >= kCommitCheckpointPages) {
            // A checkpoint already running holds the log's checkpoint lock, and a second one
            // returns busy at once: wait for it to end, or the log grows without bound while the
            // thread is starved.
            std::lock_guard copying(checkpointer->copying_);
            sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        } else if (pages >= kCheckpointPages) {
            checkpointer->request();
        }
        // Returned even when the copy failed: an error here would make the commit look failed
        // although it has taken place. The pages stay in the log for a later checkpoint.
        return SQLITE_OK;
    }

private:
    void run()
    {
        // The name has 15 characters, the most that Linux accepts; a longer one would be refused
        // and the thread left without it.
        pthread_setname_np(pthread_self(), "StoreCheckpoint");
        // The checkpointing connection decides how the copy is flushed: as the writer's.
        sqlite3_exec(db_.getHandle(), "PRAGMA synchronous = NORMAL", nullptr, nullptr, nullptr);
        std::unique_lock lock(mutex_);
        for (;;) {
            wakeup_.wait(lock, [this] { return requested_ || stopping_; });
            if (stopping_)
                return;
            // Cleared before the lock is released, so a request that arrives during the copy sets
            // it again and the next wait returns at once.
            requested_ = false;
            // The copy runs unlocked, since request() is called from inside commits and would
            // otherwise hold them up until the copy is done.
            lock.unlock();
            int result;
            {
                std::lock_guard copying(copying_);
                result = sqlite3_wal_checkpoint_v2(db_.getHandle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            }
            // Busy only means that something else was in the way; a later commit asks again. Other
            // failures are just logged, as the committed data is still in the log.
            if (result != SQLITE_OK && result != SQLITE_BUSY)
                QV_LOG_WARN(kLogContextPersistence, "Checkpoint of {} failed: {}", db_.getFilename(), sqlite3_errstr(result));
            lock.lock();
        }
    }

    SQLite::Database db_;
    std::mutex copying_;  // held for each checkpoint, by this thread or a commit
    std::mutex mutex_;
    std::condition_variable wakeup_;
    bool requested_ = false;  // guarded by mutex_
    bool stopping_ = false;   // guarded by mutex_
    std::thread thread_;      // last: starts once the rest is built
};

// Does not report a failed opening by null or by passing the exception on: the caller gets a store
// without a database, and openError_ tells why.
std::shared_ptr<ObjectStore> ObjectStore::open(std::shared_ptr<const ObjectModel> model, const Options& options)
{
    std::shared_ptr<ObjectStore> store(new ObjectStore(std::move(model), options));
    try {
        store->openDatabase();
    } catch (const std::exception& e) {
        // Goes before the connection, because the hook on that connection points at the
        // checkpointer.
        store->stopCheckpointer();
        store->db_.reset();
        store->openError_ = objectStoreError(ObjectStoreErrorCode::CannotOpen, fmt::format("cannot open store {}: {}", options.path, e.what()));
        QV_LOG_ERROR(kLogContextPersistence, "{}", store->openError_->message);
        // This identifier is not written anywhere and lasts only as long as the object.
        store->uuid_ = makeUUID();
    }
    return store;
}

ObjectStore::ObjectStore(std::shared_ptr<const ObjectModel> model, Options options)
    : model_(std::move(model)), options_(std::move(options))
{
    // Column order per concrete entity, shared by every read of its table.
    for (const auto& table : model_->tables()) {
        for (int n : table.root->kindNumbers()) {
            auto entity = model_->entityNumbered(n);
            std::vector<int> slots;
            // Maps each table column to the slot of this entity, or to -1 for a column that
            // belongs to another branch. If a root has name, one sub-entity adds size and a second
            // adds color, the second one's list is 0, -1, 1.
            for (auto column : table.columns) {
                auto p = entity->property(column->name);
                slots.push_back(p ? p->slot : -1);
            }
            columnSlots_[entity] = std::move(slots);
            // Names only the columns this entity has, so those of other branches stay NULL. The
            // properties follow in slot order after three fixed columns, which insertRow() relies
            // on.
            std::string columns = "Z_PK, Z_ENT, Z_OPT";
            std::string marks = "?, ?, ?";
            for (const auto& p : entity->properties()) {
                columns += ", " + p.column;
                marks += ", ?";
            }
            insertSQL_[entity] = "INSERT INTO " + table.name + " (" + columns + ") VALUES (" + marks + ")";
        }
        selectSQL_[table.root] = "SELECT " + selectColumns(table) + " FROM " + table.name + " t0";
    }
}

ObjectStore::~ObjectStore()
{
    std::lock_guard lock(mutex_);
    // Statements must be finalized before their connection closes; SQLite refuses to close one
    // that still has them.
    statements_.clear();
    // The writing connection closes last, so that its close copies the log back and removes it.
    stopCheckpointer();
    db_.reset();
}

void ObjectStore::stopCheckpointer()
{
    if (!checkpointer_)
        return;
    // The hook is removed first, so that no commit can call into a checkpointer that is being
    // destroyed.
    if (db_)
        sqlite3_wal_hook(db_->getHandle(), nullptr, nullptr);
    checkpointer_.reset();
}

void ObjectStore::openDatabase()
{
    std::lock_guard lock(mutex_);
    // An in-memory database has no log file, so it needs neither the log settings nor a checkpoint
    // thread.
    if (options_.inMemory) {
        db_ = std::make_unique<SQLite::Database>(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        db_->setBusyTimeout(5000);
        createOrMigrateSchema();
        return;
    }
    auto openFile = [this](bool alone) {
        db_ = std::make_unique<SQLite::Database>(options_.path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX);
        // Held by this connection alone, the log's index lives in memory instead of a file.
        if (alone)
            db_->exec("PRAGMA locking_mode = EXCLUSIVE");
        // The locking mode has to be set before this first use of the log, or the shared index
        // file would be created after all.
        db_->exec("PRAGMA journal_mode = WAL");
        db_->exec("PRAGMA synchronous = NORMAL");
        // Checkpoints run at their usual size; the log file is cut back after each one.
        db_->exec("PRAGMA journal_size_limit = " + std::to_string(kJournalSizeLimit));
        db_->setBusyTimeout(5000);
        createOrMigrateSchema();
        // Under the exclusive lock a second connection could not get at the file, so that case
        // keeps SQLite's automatic checkpoints.
        if (!alone)
            startCheckpointer();
    };
    try {
        // Only a failure of SQLite itself is tried again. A StoreError, such as the one for a
        // newer model version, goes straight on to open().
        openFile(false);
    } catch (const SQLite::Exception& e) {
        // A full disk has no room for the shared index file of the log: the store opens without
        // it, so that what it holds can be read and the application runs on; writes fail each
        // at its own time until there is space again.
        QV_LOG_WARN(kLogContextPersistence, "Store {} did not open ({}); opening it for this process alone.",
                    options_.path, e.what());
        statements_.clear();
        stopCheckpointer();
        db_.reset();
        openFile(true);
    }
}

void ObjectStore::startCheckpointer()
{
    try {
        checkpointer_ = std::make_unique<Checkpointer>(options_.path);
    } catch (const std::exception& e) {
        // Commits go on copying the log back themselves.
        QV_LOG_WARN(kLogContextPersistence, "No checkpoint thread for {}: {}", options_.path, e.what());
        return;
    }
    // SQLite has one such hook per connection and runs its automatic checkpoint through it, so
    // this call switches that checkpoint off. It is therefore made only once the thread exists.
    sqlite3_wal_hook(db_->getHandle(), &Checkpointer::afterCommit, checkpointer_.get());
}

// Adds the tables, columns and indexes that the model has and the file lacks. Nothing is dropped,
// renamed or given another type, so a model can only grow in place.
void ObjectStore::createOrMigrateSchema()
{
    auto& db = *db_;
    // A new database reads 0 here. A version above the model's is refused before the schema is
    // touched.
    int storedVersion = db.execAndGet("PRAGMA user_version").getInt();
    if (storedVersion > model_->version())
        throw StoreError(objectStoreError(ObjectStoreErrorCode::IncompatibleVersion,
                                          fmt::format("store model version {} is newer than {}", storedVersion, model_->version())));
    // Schema changes are transactional in SQLite, so an exception further down rolls all of them
    // back and no half-extended schema stays behind.
    SQLite::Transaction transaction(db);
    db.exec("CREATE TABLE IF NOT EXISTS Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER)");
    db.exec("CREATE TABLE IF NOT EXISTS Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB)");

    // Entity numbers are fixed once stored: a later model may only append entities.
    {
        SQLite::Statement existing(db, "SELECT Z_ENT, Z_NAME FROM Z_PRIMARYKEY");
        while (existing.executeStep()) {
            // Renaming, reordering or removing a stored entity is refused here; a number beyond
            // the model's last one shows up as a null entity.
            auto e = model_->entityNumbered(existing.getColumn(0).getInt());
            if (!e || e->name() != existing.getColumn(1).getString())
                throw StoreError(objectStoreError(ObjectStoreErrorCode::IncompatibleVersion,
                                                  "entity numbers of the store do not match the model"));
        }
    }
    for (const auto& e : model_->entities()) {
        // IGNORE leaves the row of an entity already stored alone, and with it the Z_MAX that
        // later keys depend on. Only new entities start at 0.
        SQLite::Statement insert(db, "INSERT OR IGNORE INTO Z_PRIMARYKEY (Z_ENT, Z_NAME, Z_SUPER, Z_MAX) VALUES (?, ?, ?, 0)");
        insert.bind(1, e->number());
        insert.bind(2, e->name());
        insert.bind(3, e->parent() ? e->parent()->number() : 0);
        insert.exec();
    }

    for (const auto& table : model_->tables()) {
        std::string create = "CREATE TABLE IF NOT EXISTS " + table.name + " (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER";
        for (auto c : table.columns)
            create += ", " + c->column + " " + sqlType(*c);
        db.exec(create + ")");
        // CREATE leaves an existing table as it is, so columns added to the model since are found
        // by comparison and appended. Rows already there hold NULL in them, not the model's
        // default value.
        std::set<std::string> present;
        SQLite::Statement info(db, "PRAGMA table_info(" + table.name + ")");
        while (info.executeStep())
            present.insert(info.getColumn(1).getString());
        for (auto c : table.columns)
            if (!present.count(c->column))
                db.exec("ALTER TABLE " + table.name + " ADD COLUMN " + c->column + " " + sqlType(*c));
        db.exec("CREATE INDEX IF NOT EXISTS " + table.name + "_Z_ENT_INDEX ON " + table.name + " (Z_ENT)");
        for (auto c : table.columns)
            if (c->indexed)
                db.exec("CREATE INDEX IF NOT EXISTS " + table.name + "_" + c->column + "_INDEX ON " + table.name + " (" + c->column + ")");
        for (const auto& columns : table.compoundIndexes) {
            // The index name lists the columns in order, as in ZITEM_ZNAME_ZDATE_INDEX, so the
            // same columns in another order make a separate index.
            std::string name = table.name;
            std::string list;
            for (const auto& column : columns) {
                name += "_" + column;
                list += (list.empty() ? "" : ", ") + column;
            }
            db.exec("CREATE INDEX IF NOT EXISTS " + name + "_INDEX ON " + table.name + " (" + list + ")");
        }
        // Keys continue after the highest one ever handed out, whatever was deleted since.
        auto maxKey = db.execAndGet("SELECT MAX(Z_MAX) FROM Z_PRIMARYKEY WHERE Z_ENT = " + std::to_string(table.root->number()));
        auto maxRow = db.execAndGet("SELECT IFNULL(MAX(Z_PK), 0) FROM " + table.name);
        std::int64_t highest = std::max<std::int64_t>(maxKey.isNull() ? 0 : maxKey.getInt64(), maxRow.getInt64());
        // The range starts used up, so the first allocation writes a new block. With a Z_MAX of
        // 1024 and a highest row of 40 the next key is 1025; keys 41 to 1024 are skipped, as some
        // may have been handed out and deleted.
        keys_[table.root] = KeyRange{highest + 1, highest};
    }
    for (const auto& join : model_->joinTables()) {
        db.exec("CREATE TABLE IF NOT EXISTS " + join.name + " (" + join.firstColumn + " INTEGER, " + join.secondColumn +
                " INTEGER, PRIMARY KEY (" + join.firstColumn + ", " + join.secondColumn + "))");
        // The primary key of the join table serves lookups by its first column. This index serves
        // those from the other side, and holds both columns, so the table itself need not be
        // visited.
        db.exec("CREATE INDEX IF NOT EXISTS " + join.name + "_" + join.secondColumn + "_INDEX ON " + join.name + " (" +
                join.secondColumn + ", " + join.firstColumn + ")");
    }
    uuid_ = readOrCreateUUID();
    // Written only when it changes: opening a current store writes nothing (a full disk opens it).
    if (storedVersion != model_->version())
        db.exec("PRAGMA user_version = " + std::to_string(model_->version()));
    // The version number is part of the transaction too, so it arrives together with the columns
    // it stands for.
    transaction.commit();
}

std::string ObjectStore::readOrCreateUUID()
{
    // The row is filed under 1 whatever the version of the model, so the identifier survives a
    // migration.
    SQLite::Statement select(*db_, "SELECT Z_UUID FROM Z_METADATA WHERE Z_VERSION = 1");
    if (select.executeStep())
        return select.getColumn(0).getString();
    auto uuid = makeUUID();
    SQLite::Statement insert(*db_, "INSERT INTO Z_METADATA (Z_VERSION, Z_UUID, Z_PLIST) VALUES (1, ?, NULL)");
    insert.bind(1, uuid);
    insert.exec();
    return uuid;
}

// The one way to the connection for reads and writes: on a store that did not open, it repeats the
// stored error at each use.
SQLite::Database& ObjectStore::database()
{
    if (!db_)
        throw StoreError(openError_ ? *openError_ : objectStoreError(ObjectStoreErrorCode::CannotOpen, "store is not open"));
    return *db_;
}

ObjectStore::StatementUse::~StatementUse()
{
    // A query left unfinished would keep its read open and hold up the reuse of the log. The try
    // form does not throw, which a destructor must not do.
    s_.tryReset();
}

// Needs mutex_ held. Statements are cached by their text until the store closes, so values belong
// in bindings, not in the text. Two uses of the same text must not overlap: the second resets the
// statement under the first.
ObjectStore::StatementUse ObjectStore::statement(const std::string& sql)
{
    auto& db = database();
    auto it = statements_.find(sql);
    if (it == statements_.end())
        it = statements_.emplace(sql, std::make_unique<SQLite::Statement>(db, sql)).first;
    auto& s = *it->second;
    // Resetting reports the error of the previous run again; that one was already thrown then, so
    // it is ignored here.
    s.tryReset();
    s.clearBindings();
    return StatementUse(s);
}

// A sub-entity is led to the table of its root, since the whole tree shares one.
const TableDescription& ObjectStore::tableFor(const EntityDescription& entity) const
{
    for (const auto& t : model_->tables())
        if (t.root == entity.root())
            return t;
    throw QVException(kQVIllegalStateException, "no table for entity " + entity.name());
}

// The order is a contract with rowFromStatement(), which expects the three fixed columns at 0 to 2
// and table column i at i + 3.
std::string ObjectStore::selectColumns(const TableDescription& table) const
{
    std::string columns = "t0.Z_PK, t0.Z_ENT, t0.Z_OPT";
    for (auto c : table.columns)
        columns += ", t0." + c->column;
    return columns;
}

StoredRow ObjectStore::rowFromStatement(SQLite::Statement& s, const TableDescription& table)
{
    StoredRow row;
    row.primaryKey = s.getColumn(0).getInt64();
    row.entity = model_->entityNumbered(s.getColumn(1).getInt());
    // The stored entity number decides which slots are filled, so a number that is unknown or
    // belongs to another tree is refused instead of being read with the wrong layout.
    if (!row.entity || !row.entity->isKindOf(table.root))
        throw StoreError(objectStoreError(ObjectStoreErrorCode::SQLiteFailure,
                                          fmt::format("row {} of {} has an unknown entity", row.primaryKey, table.name)));
    row.version = s.getColumn(2).getInt64();
    row.values.resize(row.entity->slotCount());
    const auto& slots = columnSlots_.at(row.entity);
    // Columns of other branches have slot -1 and are skipped. With the slots 0, -1, 1, result
    // column 3 goes to slot 0, column 4 nowhere and column 5 to slot 1.
    for (std::size_t i = 0; i < table.columns.size(); ++i)
        if (slots[i] >= 0)
            row.values[slots[i]] = readColumn(s, static_cast<int>(i) + 3, *table.columns[i]);
    return row;
}

std::int64_t ObjectStore::allocatePrimaryKey(const EntityDescription& root)
{
    std::lock_guard lock(mutex_);
    auto& range = keys_[root.root()];
    // Keys are counted per root because its sub-entities share the table. With next at 1 and
    // nothing reserved, 1 + 1024 - 1 = 1024 is written, and the following 1023 calls need no
    // write. Without a database only the counter moves on.
    if (range.next > range.reserved && db_) {
        std::int64_t reserve = range.next + kKeyBlock - 1;
        guarded([&] {
            auto s = statement("UPDATE Z_PRIMARYKEY SET Z_MAX = ? WHERE Z_ENT = ?");
            s->bind(1, static_cast<int64_t>(reserve));
            s->bind(2, root.root()->number());
            s->exec();
            return 0;
        });
        // Raised only after the update went through; when it throws, the range is unchanged and
        // the next call tries again.
        range.reserved = reserve;
    }
    return range.next++;
}

std::optional<StoredRow> ObjectStore::readRow(const EntityDescription& root, std::int64_t primaryKey)
{
    std::lock_guard lock(mutex_);
    return readRowLocked(root, primaryKey);
}

// Takes no lock itself: the caller must hold mutex_. The key is unique in the tree's table, so a
// single step settles it, and a row of any sub-entity is found as well.
std::optional<StoredRow> ObjectStore::readRowLocked(const EntityDescription& root, std::int64_t primaryKey)
{
    return guarded([&]() -> std::optional<StoredRow> {
        const auto& table = tableFor(root);
        auto s = statement(selectSQL_.at(table.root) + " WHERE t0.Z_PK = ?");
        s->bind(1, static_cast<int64_t>(primaryKey));
        if (!s->executeStep())
            return std::nullopt;
        return rowFromStatement(*s, table);
    });
}

namespace {

// A root entity needs no condition on Z_ENT, as all rows of its table are of its kind. Entity 2
// with a child 3 gets t0.Z_ENT IN (2, 3). The predicate adds its values to parameters, for the
// caller to bind from mark 1 on.
std::string whereClause(const EntityDescription& entity, const Predicate& predicate, std::vector<AttributeValue>& parameters)
{
    std::string where;
    if (entity.root() != &entity || !entity.subentities().empty()) {
        if (entity.root() != &entity) {
            std::string kinds;
            for (int n : entity.kindNumbers())
                kinds += (kinds.empty() ? "" : ", ") + std::to_string(n);
            where = "t0.Z_ENT IN (" + kinds + ")";
        }
    }
    if (!predicate.matchesAll()) {
        auto condition = predicate.sql(entity, parameters);
        where = where.empty() ? condition : where + " AND " + condition;
    }
    return where.empty() ? "" : " WHERE " + where;
}

}  // namespace

// Holds the complete result in memory, in key order. There is no limit here, so other sorting and
// cutting off is left to the caller.
std::vector<StoredRow> ObjectStore::fetchRows(const EntityDescription& entity, const Predicate& predicate)
{
    std::lock_guard lock(mutex_);
    return guarded([&] {
        const auto& table = tableFor(entity);
        std::vector<AttributeValue> parameters;
        auto sql = selectSQL_.at(table.root) + whereClause(entity, predicate, parameters) + " ORDER BY t0.Z_PK";
        auto s = statement(sql);
        bindAll(*s, parameters);
        std::vector<StoredRow> rows;
        while (s->executeStep())
            rows.push_back(rowFromStatement(*s, table));
        return rows;
    });
}

std::vector<std::int64_t> ObjectStore::fetchKeys(const EntityDescription& entity, const Predicate& predicate)
{
    // Sorted here rather than in SQL: an ORDER BY on the key makes SQLite walk the rows in key
    // order through a one-column index instead of answering from an index that holds every
    // column the condition names.
    std::vector<std::int64_t> keys;
    // The callback keeps answering false, which turns the search into a full listing.
    anyKey(entity, predicate, [&](std::int64_t key) {
        keys.push_back(key);
        return false;
    });
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::size_t ObjectStore::count(const EntityDescription& entity, const Predicate& predicate)
{
    std::lock_guard lock(mutex_);
    return guarded([&] {
        const auto& table = tableFor(entity);
        std::vector<AttributeValue> parameters;
        auto s = statement("SELECT COUNT(*) FROM " + table.name + " t0" + whereClause(entity, predicate, parameters));
        bindAll(*s, parameters);
        // COUNT gives exactly one row even when nothing matches, so the result of the step needs
        // no test.
        s->executeStep();
        return static_cast<std::size_t>(s->getColumn(0).getInt64());
    });
}

// Hands over matching keys, in no promised order, until take accepts one, and tells whether it
// did. take runs under mutex_ with the statement still open, so it must not ask this same question
// of the store: that would reset the cached statement being read.
bool ObjectStore::anyKey(const EntityDescription& entity, const Predicate& predicate, const std::function<bool(std::int64_t)>& take)
{
    std::lock_guard lock(mutex_);
    return guarded([&] {
        const auto& table = tableFor(entity);
        std::vector<AttributeValue> parameters;
        auto s = statement("SELECT t0.Z_PK FROM " + table.name + " t0" + whereClause(entity, predicate, parameters));
        bindAll(*s, parameters);
        while (s->executeStep())
            if (take(s->getColumn(0).getInt64()))
                return true;
        return false;
    });
}

// Counts the rows, as stored, that match and are among the keys. A key given twice counts once.
std::size_t ObjectStore::countAmong(const EntityDescription& entity, const Predicate& predicate, const std::vector<std::int64_t>& keys)
{
    if (keys.empty())
        return 0;
    std::lock_guard lock(mutex_);
    return guarded([&] {
        const auto& table = tableFor(entity);
        std::vector<AttributeValue> parameters;
        auto where = whereClause(entity, predicate, parameters);
        // The keys go in as one bound list so that the statement's text, and with it the cached
        // statement, stays the same whatever their number.
        where += (where.empty() ? " WHERE " : " AND ") + std::string("t0.Z_PK IN (SELECT value FROM json_each(?))");
        // Builds a JSON array, [3,7] for the keys 3 and 7; a length above 1 means that a key
        // already follows the bracket.
        std::string list = "[";
        for (auto k : keys)
            list += (list.size() > 1 ? "," : "") + std::to_string(k);
        list += "]";
        auto s = statement("SELECT COUNT(*) FROM " + table.name + " t0" + where);
        bindAll(*s, parameters);
        // The list's mark stands last in the text, after those of the predicate: with two
        // parameters it is number 3.
        s->bind(static_cast<int>(parameters.size()) + 1, list);
        s->executeStep();
        return static_cast<std::size_t>(s->getColumn(0).getInt64());
    });
}

// Works from either side of the relationship, since the model has already chosen the own and other
// column for the direction. A record without partners gives an empty set.
std::set<std::int64_t> ObjectStore::readJoin(const ToManyDescription& relationship, std::int64_t primaryKey)
{
    std::lock_guard lock(mutex_);
    return guarded([&] {
        auto s = statement("SELECT " + relationship.otherColumn + " FROM " + relationship.joinTable + " WHERE " +
                            relationship.ownColumn + " = ?");
        s->bind(1, static_cast<int64_t>(primaryKey));
        std::set<std::int64_t> keys;
        while (s->executeStep())
            keys.insert(s->getColumn(0).getInt64());
        return keys;
    });
}

void ObjectStore::readTogether(const std::function<void()>& body)
{
    // Kept while body asks its questions, and those lock it again on the same thread, so the mutex
    // has to be recursive.
    std::lock_guard lock(mutex_);
    // Inside a transaction already (a write, an outer read), whose read serves; a read that
    // cannot be begun leaves each statement its own.
    auto run = [this](const char* sql) {
        try {
            statement(sql)->exec();
            return true;
        } catch (const std::exception&) {
            return false;
        }
    };
    // SQLite does not nest BEGIN, and autocommit is off inside a transaction. On this path body
    // still runs, once. Otherwise all its questions see one state of the file, taken at the first
    // read.
    if (!db_ || sqlite3_get_autocommit(db_->getHandle()) == 0 || !run("BEGIN")) {
        body();
        return;
    }
    try {
        body();
    } catch (...) {
        // Ends the read before the exception travels on, or the connection would stay inside the
        // transaction. run() swallows a failure of its own, so the caller gets the exception from
        // body.
        run("ROLLBACK");
        throw;
    }
    // Only read: a failed end is given up rather than kept open.
    if (!run("COMMIT"))
        run("ROLLBACK");
}

void ObjectStore::write(const std::function<void(Writer&)>& body)
{
    std::lock_guard lock(mutex_);
    guarded([&] {
        // Rolled back by its destructor when body or anything after it throws. It cannot begin
        // inside an open transaction, so write() must not be called from its own body or from that
        // of readTogether().
        SQLite::Transaction transaction(database());
        Writer writer(*this);
        body(writer);
        // Z_MAX never falls behind the keys handed out.
        for (auto& [root, range] : keys_) {
            // True only when keys were handed out without a reservation. With next at 6 and
            // nothing reserved, keys 1 to 5 are in use and Z_MAX becomes 5.
            if (range.reserved < range.next - 1) {
                auto s = statement("UPDATE Z_PRIMARYKEY SET Z_MAX = ? WHERE Z_ENT = ?");
                s->bind(1, static_cast<int64_t>(range.next - 1));
                s->bind(2, root->number());
                s->exec();
                range.reserved = range.next - 1;
            }
        }
        transaction.commit();
        // Reached only once the commit has succeeded; a write that was rolled back leaves the
        // epoch alone.
        ViewEpoch::advance();
        return 0;
    });
}

// Takes the concrete entity of the record, not its root, because the statement lists that entity's
// columns. values needs one entry per slot. The stored version starts at 1.
void ObjectStore::Writer::insertRow(const EntityDescription& entity, std::int64_t primaryKey, const std::vector<AttributeValue>& values)
{
    auto s = store_.statement(store_.insertSQL_.at(&entity));
    s->bind(1, static_cast<int64_t>(primaryKey));
    s->bind(2, entity.number());
    s->bind(3, 1);
    // Marks 1 to 3 are taken by key, entity and version, so slot 0 goes to mark 4.
    for (const auto& p : entity.properties())
        bindValue(*s, p.slot + 4, values[p.slot]);
    s->exec();
}

// Writes the listed slots only and leaves the other columns as they are; an empty list still
// stores the version. The version comes from the caller and is not compared with the one in the
// row.
void ObjectStore::Writer::updateRow(const EntityDescription& entity, std::int64_t primaryKey, std::int64_t version,
                                    const std::vector<AttributeValue>& values, const std::vector<int>& slots)
{
    const auto& table = store_.tableFor(entity);
    std::string sets = "Z_OPT = ?";
    for (int slot : slots)
        sets += ", " + entity.properties()[slot].column + " = ?";
    auto s = store_.statement("UPDATE " + table.name + " SET " + sets + " WHERE Z_PK = ?");
    s->bind(1, static_cast<int64_t>(version));
    // The marks follow the order of the text. For slots 2 and 5 the version is mark 1, the values
    // are marks 2 and 3, and the key is mark 4.
    int index = 2;
    for (int slot : slots)
        bindValue(*s, index++, values[slot]);
    s->bind(index, static_cast<int64_t>(primaryKey));
    s->exec();
}

void ObjectStore::Writer::deleteRow(const EntityDescription& entity, std::int64_t primaryKey)
{
    const auto& table = store_.tableFor(entity);
    auto s = store_.statement("DELETE FROM " + table.name + " WHERE Z_PK = ?");
    s->bind(1, static_cast<int64_t>(primaryKey));
    s->exec();
    // The join tables declare no foreign keys, so their rows have to be removed here or they would
    // go on naming a deleted key. One-to-many links are columns in the other records and are not
    // changed.
    for (const auto& toMany : entity.toManyRelationships()) {
        if (toMany.joinTable.empty())
            continue;
        auto j = store_.statement("DELETE FROM " + toMany.joinTable + " WHERE " + toMany.ownColumn + " = ?");
        j->bind(1, static_cast<int64_t>(primaryKey));
        j->exec();
    }
}

// The given set replaces the whole stored one, and an empty set just clears it. The deletion and
// the inserts belong together only through the transaction of write().
void ObjectStore::Writer::replaceJoin(const ToManyDescription& relationship, std::int64_t primaryKey, const std::set<std::int64_t>& keys)
{
    auto d = store_.statement("DELETE FROM " + relationship.joinTable + " WHERE " + relationship.ownColumn + " = ?");
    d->bind(1, static_cast<int64_t>(primaryKey));
    d->exec();
    for (auto key : keys) {
        auto i = store_.statement("INSERT OR IGNORE INTO " + relationship.joinTable + " (" + relationship.ownColumn + ", " +
                                   relationship.otherColumn + ") VALUES (?, ?)");
        i->bind(1, static_cast<int64_t>(primaryKey));
        i->bind(2, static_cast<int64_t>(key));
        i->exec();
    }
}

std::vector<std::map<std::string, AttributeValue>> ObjectStore::query(const std::string& sql, const std::vector<AttributeValue>& parameters)
{
    std::lock_guard lock(mutex_);
    return guarded([&] {
        // Prepared anew and not cached, as the text is the caller's own. Rows are keyed by column
        // name, so of two result columns with one name the later value stays.
        SQLite::Statement s(database(), sql);
        bindAll(s, parameters);
        std::vector<std::map<std::string, AttributeValue>> rows;
        while (s.executeStep()) {
            std::map<std::string, AttributeValue> row;
            for (int c = 0; c < s.getColumnCount(); ++c)
                row[s.getColumnName(c)] = readAny(s, c);
            rows.push_back(std::move(row));
        }
        return rows;
    });
}

}  // namespace quorvia
