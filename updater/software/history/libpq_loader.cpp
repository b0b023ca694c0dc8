#include "history/libpq_loader.h"

#include <dlfcn.h>

namespace History
{

namespace
{

// Only ever by its soname, so the system's loader picks the library as it would a linked one.
constexpr char soname[] = "libpq.so.5";

struct Loaded {
    Libpq functions;
    QString problem;
};

template <typename Function> bool take(void *handle, const char *name, Function *function)
{
    *function = reinterpret_cast<Function>(dlsym(handle, name));
    return *function != nullptr;
}

Loaded load()
{
    Loaded loaded;
    void *handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    const auto failed = [&] {
        const char *why = dlerror();
        loaded.problem = QStringLiteral("libpq cannot be loaded (Debian's libpq5): %1")
                             .arg(why ? QString::fromLocal8Bit(why).simplified()
                                      : QStringLiteral("unknown error"));
        if (handle)
            dlclose(handle);
        return loaded;
    };
    if (!handle)
        return failed();
    Libpq &f = loaded.functions;
    if (!take(handle, "PQconninfoParse", &f.conninfo_parse) ||
        !take(handle, "PQconninfoFree", &f.conninfo_free) ||
        !take(handle, "PQfreemem", &f.freemem) || !take(handle, "PQsocket", &f.socket))
        return failed();
    // The handle stays open: the functions are used until the program ends.
    return loaded;
}

} // namespace

const Libpq *libpq(QString *problem)
{
    // Loaded once, by whichever thread needs it first.
    static const Loaded loaded = load();
    if (problem)
        *problem = loaded.problem;
    return loaded.problem.isEmpty() ? &loaded.functions : nullptr;
}

} // namespace History
