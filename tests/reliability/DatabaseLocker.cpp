// Another process that holds the processing log's lock: opens the database,
// begins an exclusive transaction, writes "locked" on standard output and
// keeps the lock until its standard input ends, then commits. The locking
// mode is exclusive too: in write-ahead mode an exclusive transaction alone
// keeps out writers only, and this lock keeps out readers as well.
//
// Usage: korvane_database_locker DATABASE

#include <sqlite3.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: korvane_database_locker DATABASE\n", stderr);
        return 2;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "korvane_database_locker: cannot open %s\n", argv[1]);
        sqlite3_close(db);
        return 1;
    }
    sqlite3_busy_timeout(db, 10000);
    char *error = nullptr;
    if (sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "korvane_database_locker: %s\n", error ? error : "cannot lock");
        sqlite3_free(error);
        sqlite3_close(db);
        return 1;
    }
    std::fputs("locked\n", stdout);
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return 0;
}
