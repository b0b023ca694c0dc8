#pragma once

#include <QString>

#include <libpq-fe.h>

// libpq is loaded only when a shared history is set: linked, it and the twenty libraries it
// brings (Kerberos, LDAP, TLS) were loaded and relocated at every start of both front ends.
namespace History
{

// The few functions of libpq this program calls itself; Qt's PostgreSQL driver loads its own.
struct Libpq {
    PQconninfoOption *(*conninfo_parse)(const char *conninfo, char **errmsg) = nullptr;
    void (*conninfo_free)(PQconninfoOption *options) = nullptr;
    void (*freemem)(void *ptr) = nullptr;
    int (*socket)(const PGconn *connection) = nullptr;
};

// libpq.so.5, loaded at the first call and kept; nullptr when it cannot be, and then
// *problem (when given) says why in one line.
const Libpq *libpq(QString *problem = nullptr);

} // namespace History
