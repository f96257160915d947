#pragma once

#include "Platform/Error.h"
#include "Platform/ObjectStore/ObjectModel.h"
#include "Platform/ObjectStore/Predicate.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

namespace quorvia {

// One row as read from a table, laid out by the slots of its concrete entity.
struct StoredRow {
    std::int64_t primaryKey = 0;
    const EntityDescription* entity = nullptr;
    std::int64_t version = 0;
    std::vector<AttributeValue> values;
};

// The SQLite file of one store (or an in-memory database) and the tables of its object
// model: one table per root entity ("Z" + upper-case name) with Z_PK, Z_ENT, Z_OPT and a
// "Z" + upper-case column per property, Z_PRIMARYKEY with a row per entity, Z_METADATA with
// the store's UUID, and the model version in `PRAGMA user_version`. Opening adds what a newer
// model adds (tables, columns, indexes, entity rows); nothing is ever dropped.
//
// Shared by the contexts of the store on their own queues; every call takes `mutex_`.
// Primary keys are handed out from Z_MAX, which is written ahead in blocks, so a key is
// never given twice, not even after a crash.
class ObjectStore {
public:
    struct Options {
        std::string path;        // the store file; empty with inMemory
        bool inMemory = false;
    };

    // Never fails: a file that cannot be opened leaves a store whose every read and write
    // reports the error (`openError()`), as the stack is built on it regardless.
    static std::shared_ptr<ObjectStore> open(std::shared_ptr<const ObjectModel> model, const Options& options);
    ~ObjectStore();

    const ObjectModel& model() const { return *model_; }
    const std::string& uuid() const { return uuid_; }
    const std::string& path() const { return options_.path; }
    bool isInMemory() const { return options_.inMemory; }
    const std::optional<Error>& openError() const { return openError_; }

    std::int64_t allocatePrimaryKey(const EntityDescription& root);

    // Reads; failures throw `StoreError`.
    std::optional<StoredRow> readRow(const EntityDescription& root, std::int64_t primaryKey);
    std::vector<StoredRow> fetchRows(const EntityDescription& entity, const Predicate& predicate);
    std::vector<std::int64_t> fetchKeys(const EntityDescription& entity, const Predicate& predicate);
    std::size_t count(const EntityDescription& entity, const Predicate& predicate);
    // The rows that match among those with one of `keys`; found by key, whatever the number of
    // rows that match.
    std::size_t countAmong(const EntityDescription& entity, const Predicate& predicate, const std::vector<std::int64_t>& keys);
    // Whether a matching row has a key that `take` takes; rows are read until the first one.
    // `take` runs under the store's lock and must not call the store.
    bool anyKey(const EntityDescription& entity, const Predicate& predicate, const std::function<bool(std::int64_t)>& take);
    std::set<std::int64_t> readJoin(const ToManyDescription& relationship, std::int64_t primaryKey);
    // Runs `body` with the reads it makes of this store in one read of the log instead of one
    // each: opening and closing a read costs a statement more than an indexed look-up. `body`
    // holds the store's lock, so it must not write the store nor wait for a thread that uses it.
    void readTogether(const std::function<void()>& body);

    // Writes inside one transaction; `body` throwing rolls everything back.
    class Writer {
    public:
        std::optional<StoredRow> readRow(const EntityDescription& root, std::int64_t primaryKey) { return store_.readRowLocked(root, primaryKey); }
        void insertRow(const EntityDescription& entity, std::int64_t primaryKey, const std::vector<AttributeValue>& values);
        void updateRow(const EntityDescription& entity, std::int64_t primaryKey, std::int64_t version,
                       const std::vector<AttributeValue>& values, const std::vector<int>& slots);
        void deleteRow(const EntityDescription& entity, std::int64_t primaryKey);
        void replaceJoin(const ToManyDescription& relationship, std::int64_t primaryKey, const std::set<std::int64_t>& keys);

    private:
        friend class ObjectStore;
        explicit Writer(ObjectStore& store) : store_(store) {}
        ObjectStore& store_;
    };
    void write(const std::function<void(Writer&)>& body);

    // Direct SQL for maintenance and tests (the raw statements the update steps run).
    std::vector<std::map<std::string, AttributeValue>> query(const std::string& sql, const std::vector<AttributeValue>& parameters = {});

private:
    ObjectStore(std::shared_ptr<const ObjectModel> model, Options options);
    void openDatabase();
    void startCheckpointer();
    void stopCheckpointer();
    void createOrMigrateSchema();
    std::string readOrCreateUUID();
    // A cached statement, reset when the use ends: a stepped statement left unreset would keep
    // a read snapshot open on the store's only connection and no checkpoint could copy the log.
    class StatementUse {
    public:
        explicit StatementUse(SQLite::Statement& s) : s_(s) {}
        ~StatementUse();
        StatementUse(const StatementUse&) = delete;
        StatementUse& operator=(const StatementUse&) = delete;
        SQLite::Statement& operator*() const { return s_; }
        SQLite::Statement* operator->() const { return &s_; }

    private:
        SQLite::Statement& s_;
    };
    StatementUse statement(const std::string& sql);
    std::optional<StoredRow> readRowLocked(const EntityDescription& root, std::int64_t primaryKey);
    std::string selectColumns(const TableDescription& table) const;
    StoredRow rowFromStatement(SQLite::Statement& statement, const TableDescription& table);
    const TableDescription& tableFor(const EntityDescription& entity) const;
    SQLite::Database& database();

    std::shared_ptr<const ObjectModel> model_;
    Options options_;
    std::optional<Error> openError_;
    std::string uuid_;

    class Checkpointer;

    std::recursive_mutex mutex_;  // guards everything below
    std::unique_ptr<SQLite::Database> db_;
    // Copies the log back into the file off the committing thread; none in memory or when the
    // file is held by this connection alone, where commits copy it back themselves.
    std::unique_ptr<Checkpointer> checkpointer_;
    std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
    struct KeyRange {
        std::int64_t next = 1;
        std::int64_t reserved = 0;  // Z_MAX as written to the store
    };
    std::map<const EntityDescription*, KeyRange> keys_;
    // Per table: for each concrete entity, the slot each selected column fills.
    std::map<const EntityDescription*, std::vector<int>> columnSlots_;
    std::map<const EntityDescription*, std::string> insertSQL_;
    std::map<const EntityDescription*, std::string> selectSQL_;  // per table root
};

// A failed read or write of the store file.
class StoreError : public std::runtime_error {
public:
    explicit StoreError(Error error) : std::runtime_error(error.message), error_(std::move(error)) {}
    const Error& error() const { return error_; }

private:
    Error error_;
};

}  // namespace quorvia
