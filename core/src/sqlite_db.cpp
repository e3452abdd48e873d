/*
 * Wraps SQLite connections and prepared statements in owning types and turns result codes into
 * Result values. Database::open gives a connection, prepare compiles a statement on it, and the
 * caller binds values, then steps through rows or calls run. A Statement owns its compiled
 * statement but only refers to the connection, which it needs for error messages and change
 * counts, so the Database has to stay open while the statement is in use.
 */
#include "sqlite_db.hpp"

#include <sqlite3.h>

namespace vellumtrack::core::sqlite {

namespace {

// Must be called straight after the failing call, since SQLite keeps one latest error per
// connection and a further call can replace it.
Error connection_error(sqlite3* connection) {
    return Error{sqlite3_errmsg(connection), sqlite3_extended_errcode(connection)};
}

}  // namespace

void Statement::Finalizer::operator()(sqlite3_stmt* statement) const {
    sqlite3_finalize(statement);
}

void Database::Closer::operator()(sqlite3* connection) const {
    // With statements still open, close_v2 puts off the release until the last one is finalized,
    // so a Statement may be destroyed after its Database.
    sqlite3_close_v2(connection);
}

Statement::Statement(sqlite3_stmt* statement, sqlite3* connection)
    : statement_(statement), connection_(connection) {}

Status Statement::check_bind(int code) {
    if (code != SQLITE_OK) {
        return err(connection_error(connection_));
    }
    return {};
}

Status Statement::bind_text(int index, std::string_view value) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so `value` need not outlive the call.
    // Parameter indexes start at 1, unlike column indexes, which start at 0.
    return check_bind(sqlite3_bind_text64(statement_.get(), index, value.data(), value.size(),
                                          SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status Statement::bind_int64(int index, std::int64_t value) {
    return check_bind(sqlite3_bind_int64(statement_.get(), index, value));
}

Status Statement::bind_null(int index) {
    return check_bind(sqlite3_bind_null(statement_.get(), index));
}

Status Statement::bind_blob(int index, std::string_view bytes) {
    // An empty view may carry a null pointer, which SQLite would bind as NULL; a zero-length
    // zeroblob keeps an empty blob distinct from NULL.
    if (bytes.empty()) {
        return check_bind(sqlite3_bind_zeroblob(statement_.get(), index, 0));
    }
    return check_bind(
        sqlite3_bind_blob64(statement_.get(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Status Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
    return value ? bind_text(index, *value) : bind_null(index);
}

Status Statement::bind_optional_int64(int index, std::optional<std::int64_t> value) {
    return value ? bind_int64(index, *value) : bind_null(index);
}

// True means a row is ready for the column functions, false that the statement has finished.
Result<bool> Statement::step() {
    const int code = sqlite3_step(statement_.get());
    if (code == SQLITE_ROW) {
        return true;
    }
    if (code == SQLITE_DONE) {
        return false;
    }
    return err(connection_error(connection_));
}

// Steps to the end and drops any rows. The count is that of the connection's latest INSERT, UPDATE
// or DELETE, so after another kind of statement it is still the earlier number.
Result<int> Statement::run() {
    while (true) {
        auto stepped = step();
        if (!stepped) {
            return err(std::move(stepped).error());
        }
        if (!*stepped) {
            return sqlite3_changes(connection_);
        }
    }
}

// Ask for the type before reading the value: column_text may convert it, and the type is undefined
// after that.
ColumnType Statement::column_type(int index) const {
    switch (sqlite3_column_type(statement_.get(), index)) {
        case SQLITE_INTEGER:
            return ColumnType::Integer;
        case SQLITE_FLOAT:
            return ColumnType::Float;
        case SQLITE_TEXT:
            return ColumnType::Text;
        case SQLITE_BLOB:
            return ColumnType::Blob;
        default:
            return ColumnType::Null;
    }
}

namespace {

// The value's bytes; the size must be asked for after the pointer, which may convert the value.
std::string_view column_bytes(sqlite3_stmt* statement, int index, const void* data) {
    const int size = sqlite3_column_bytes(statement, index);
    // SQLite gives a null pointer for NULL and for an empty blob; both become an empty view, and
    // column_type tells them apart.
    if (data == nullptr) {
        return {};
    }
    return {static_cast<const char*>(data), static_cast<std::size_t>(size)};
}

}  // namespace

// The view points into memory of SQLite and ends with the next step, the end of the statement or a
// conversion of the same column, so copy what must last.
std::string_view Statement::column_text(int index) const {
    return column_bytes(statement_.get(), index, sqlite3_column_text(statement_.get(), index));
}

std::string_view Statement::column_blob(int index) const {
    return column_bytes(statement_.get(), index, sqlite3_column_blob(statement_.get(), index));
}

std::int64_t Statement::column_int64(int index) const {
    return sqlite3_column_int64(statement_.get(), index);
}

std::string Statement::column_name(int index) const {
    const char* name = sqlite3_column_name(statement_.get(), index);
    return name != nullptr ? name : "";
}

Database::Database(sqlite3* connection) : connection_(connection) {}

Result<Database> Database::open(std::string_view path, int flags, int busy_timeout_ms) {
    // sqlite3_open_v2 takes a C string and would stop at the NUL, opening a file of a shorter
    // name.
    if (path.find('\0') != std::string_view::npos) {
        return err(Error{"データベースのパスにNUL文字が含まれています"});
    }
    const std::string terminated(path);
    sqlite3* raw = nullptr;
    const int code = sqlite3_open_v2(terminated.c_str(), &raw, flags, nullptr);
    // Takes ownership before the code is looked at, because a failed open can still return a
    // handle that has to be closed. The handle is null when SQLite had no memory for it, and the
    // message then comes from the code alone.
    Database database(raw);
    if (code != SQLITE_OK) {
        return err(raw != nullptr ? connection_error(raw) : Error{sqlite3_errstr(code), code});
    }
    if (sqlite3_busy_timeout(raw, busy_timeout_ms) != SQLITE_OK) {
        return err(connection_error(raw));
    }
    return database;
}

Result<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    // The length is passed along, so `sql` needs no terminator. Just the first statement is
    // compiled; the null last argument means that the position of any remaining text is not
    // reported.
    const int code = sqlite3_prepare_v2(connection_.get(), sql.data(), static_cast<int>(sql.size()),
                                        &raw, nullptr);
    Statement statement(raw, connection_.get());
    if (code != SQLITE_OK) {
        return err(connection_error(connection_.get()));
    }
    // Text that is blank or holds just comments compiles without an error to a null statement, so
    // it is refused here before anyone can step it.
    if (raw == nullptr) {
        return err(Error{"空のSQL文です"});
    }
    return statement;
}

// For one statement without parameters; rows and the change count are dropped.
Status Database::execute(std::string_view sql) {
    auto statement = prepare(sql);
    if (!statement) {
        return err(std::move(statement).error());
    }
    auto ran = statement->run();
    if (!ran) {
        return err(std::move(ran).error());
    }
    return {};
}

std::string Database::last_error_message() const {
    return sqlite3_errmsg(connection_.get());
}

}  // namespace vellumtrack::core::sqlite
