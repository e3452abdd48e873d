// A thin RAII layer over the SQLite C API: one connection, statements released after use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace vellumtrack::core::sqlite {

// SQLite's own message (sqlite3_errmsg) and extended result code, or a message of this layer
// with the code 0.
struct Error {
    std::string message;
    int code = 0;
};

template <class T>
using Result = core::Result<T, Error>;
using Status = core::Status<Error>;

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Statement {
  public:
    Statement(Statement&&) noexcept = default;
    Statement& operator=(Statement&&) noexcept = default;
    ~Statement() = default;

    // Parameters are numbered from 1, as in "?1".
    Status bind_text(int index, std::string_view value);
    Status bind_int64(int index, std::int64_t value);
    Status bind_null(int index);
    // Bytes kept exactly; an empty one is an empty blob, not NULL.
    Status bind_blob(int index, std::string_view bytes);
    Status bind_optional_text(int index, const std::optional<std::string>& value);
    Status bind_optional_int64(int index, std::optional<std::int64_t> value);

    // Answers true while a row is available, false once the statement is done.
    Result<bool> step();
    // Runs the statement to its end and answers the number of rows it changed.
    Result<int> run();

    ColumnType column_type(int index) const;
    std::string_view column_text(int index) const;
    std::string_view column_blob(int index) const;
    std::int64_t column_int64(int index) const;
    std::string column_name(int index) const;

  private:
    friend class Database;
    struct Finalizer {
        void operator()(sqlite3_stmt* statement) const;
    };
    Statement(sqlite3_stmt* statement, sqlite3* connection);
    Status check_bind(int code);

    std::unique_ptr<sqlite3_stmt, Finalizer> statement_;
    sqlite3* connection_;
};

class Database {
  public:
    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) noexcept = default;
    ~Database() = default;

    // `flags` are sqlite3_open_v2's flags. A path holding a NUL character is refused: SQLite
    // would read it only up to the NUL and open another file.
    static Result<Database> open(std::string_view path, int flags, int busy_timeout_ms);

    Result<Statement> prepare(std::string_view sql);
    // Runs one statement without parameters to its end.
    Status execute(std::string_view sql);
    std::string last_error_message() const;

  private:
    struct Closer {
        void operator()(sqlite3* connection) const;
    };
    explicit Database(sqlite3* connection);

    std::unique_ptr<sqlite3, Closer> connection_;
};

}  // namespace vellumtrack::core::sqlite
