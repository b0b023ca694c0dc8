// The bench's decisions, without a bus or a session: which units a listing starts, how many
// at once, which wait to be reconnected, which are held elsewhere, and how each unit counts.
#include "control/bench_scheduler.h"

#include <QtTest>

namespace
{

// A listing: "list A B", where "F!" is a DFU device that is not the units' bootloader and
// "A*" a unit another program holds at this listing; "list denied" one that may not open
// a unit.
struct Listing {
    DFU::BusVerdict bus;
    // Kept apart from the bus verdict: serve() is not given this list, and learns that a unit is
    // held only from the answer of the callback in serves().
    QStringList held;
};

// Takes the words after "list". No words at all give an empty bus, and "denied" counts as the
// no-access case only when it is the sole word.
Listing listing(const QStringList &words)
{
    Listing seen;
    if (words == QStringList{"denied"}) {
        seen.bus.bus = DFU::Bus::no_access;
        seen.bus.detail = QStringLiteral("Cannot open DFU device 0483:df11");
        return seen;
    }
    // Each word is copied because its mark is cut off below. Only one mark is removed, so a word
    // may carry "!" or "*" but not both.
    for (QString word : words) {
        DFU::DeviceItem unit;
        unit.bootloader = !word.endsWith('!');
        if (word.endsWith('*'))
            seen.held << word.chopped(1);
        if (word.endsWith('!') || word.endsWith('*'))
            word.chop(1);
        unit.serial = word;
        seen.bus.units.push_back(unit);
    }
    const size_t n = seen.bus.units.size();
    // The count decides before the kind of device does: "A F! B" is several_units although F is
    // foreign, and not_this_bootloader arises only when the foreign device is alone.
    seen.bus.bus = n == 0                         ? DFU::Bus::no_unit
                   : n > 1                        ? DFU::Bus::several_units
                   : seen.bus.units[0].bootloader ? DFU::Bus::one_unit
                                                  : DFU::Bus::not_this_bootloader;
    return seen;
}

// How a session ended, by the front end's result word, as the front end tells the bench.
Upgrade::SessionEnd session_end(const QString &word)
{
    // Branches that leave standing or exit_code unset rely on the defaults of SessionEnd. The rows
    // expect "write_failed" and "check_failed", which set no standing, to count as failed.
    Upgrade::SessionEnd end;
    if (word == "upgraded" || word == "verified") {
        end.standing = Upgrade::Standing::done;
    } else if (word == "refused") {
        end.standing = Upgrade::Standing::refused;
        end.exit_code = 4;
    } else if (word == "written") {
        end.standing = Upgrade::Standing::waiting;
        end.exit_code = 9;
        // This flag is all that separates "written" from "not_verified": the same standing and
        // exit code, but here the unit is still expected back, so no result is told yet.
        end.awaiting_return = true;
    } else if (word == "not_verified") {
        end.standing = Upgrade::Standing::waiting;
        end.exit_code = 9;
    } else if (word == "taken") {
        end.exit_code = 10;
        end.taken_meanwhile = true;
    } else if (word == "check_failed") {
        end.exit_code = 6;
        // The only word that marks a failed read-back, hence the only one that moves a unit
        // towards "faulty".
        end.read_back_failed = true;
    } else {
        // Any unknown word also lands here, so a misspelt step in a row acts as a write failure
        // instead of stopping the test.
        end.exit_code = 5; // write_failed
    }
    return end;
}

// Logs what session_ended says to tell, the result before the fault. "taken" and "written" are
// expected to add nothing here.
void ended(Upgrade::Bench *bench, const QString &serial, const QString &word, QStringList *seen)
{
    const Upgrade::EndTold told = Upgrade::session_ended(bench, serial, session_end(word));
    if (told.result)
        *seen << "result " + serial;
    if (told.may_be_faulty)
        *seen << QStringLiteral("faulty %1 after %2").arg(serial).arg(told.failed_reads);
}

} // namespace

// Qt Test runs serves() once for each row of serves_data(), pairing the two by the _data suffix.
// Every row begins with a new bench.
class TestBenchScheduler : public QObject
{
    Q_OBJECT

  private slots:
    void serves_data();
    void serves();
};

void TestBenchScheduler::serves_data()
{
    // --parallel (0: one unit on the bus at a time); the steps: listings, and "end A word"
    // for a session that ended. What was done and said, in order: "start A" (a lock asked
    // for with patience), "start A at once" (without), "verify A" (after its write),
    // "busy A", "refuse F", "several", "no access", "result A", "faulty A after n". Then the
    // summary once the units still written are told as not verified: "done refused failed
    // waiting, exit code".
    QTest::addColumn<int>("parallel");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("seen");
    QTest::addColumn<QString>("summary");

    QTest::newRow("a unit upgraded is not served again while it stays")
        << 0 << QStringList{"list A", "end A upgraded", "list A", "list A"}
        << QStringList{"start A", "result A"} << "1 0 0 0, exit 0";
    // A is started again only after the empty listing, not at the "list A" right after its
    // failure. Its later end replaces the earlier one, so the failure leaves neither a count nor
    // its exit code 5.
    QTest::newRow("a unit that fails once then upgrades counts once as upgraded")
        << 0
        << QStringList{"list A", "end A write_failed", "list A", "list", "list A", "end A upgraded"}
        << QStringList{"start A", "result A", "start A", "result A"} << "1 0 0 0, exit 0";
    QTest::newRow("a unit upgraded, then failing when served again, counts as failed")
        << 0 << QStringList{"list A", "end A upgraded", "list", "list A", "end A check_failed"}
        << QStringList{"start A", "result A", "start A", "result A"} << "0 0 1 0, exit 6";
    // B ends with 5, then A with 6, then C done: the code stays 6, as a good end does not reset
    // it. C has to wait because A and B fill both places.
    QTest::newRow("the exit code is that of the last unit to end not done")
        << 2
        << QStringList{"list A B C", "end B write_failed", "end A check_failed", "list A B C",
                       "end C upgraded"}
        << QStringList{"start A", "start B", "result B", "result A", "start C", "result C"}
        << "1 0 2 0, exit 6";

    // An end frees a place, but the next start comes only with a listing: C starts at the listing
    // after B ends, D at the one after A and C end.
    QTest::newRow("at most N at once")
        << 2 << QStringList{"list A B C D",   "list A B C D",   "end B upgraded", "list A B C D",
                            "end A upgraded", "end C upgraded", "list A B C D",   "end D upgraded"}
        << QStringList{"start A",  "start B",  "result B", "start C",
                       "result A", "result C", "start D",  "result D"}
        << "4 0 0 0, exit 0";
    // A, already upgraded, still counts as a listed unit, so "list A B" holds B back until A is
    // unplugged. "several" is said again because a listing of A alone came in between.
    QTest::newRow("one at a time: several listed, none served, said once while they stay")
        << 0 << QStringList{"list A B", "list A B", "list A",        "end A upgraded",
                            "list A B", "list B",   "end B upgraded"}
        << QStringList{"several", "start A", "result A", "several", "start B", "result B"}
        << "2 0 0 0, exit 0";
    QTest::newRow("--parallel 1: several listed, served in turn")
        << 1 << QStringList{"list A B", "list A B", "end A upgraded", "list A B"}
        << QStringList{"start A", "result A", "start B"} << "1 0 0 0, exit 0";

    // Patience is used only at the first try. The next two tries are "at once", and the second of
    // them gets the lock. The empty listing makes the bench forget, so the last try is patient and
    // "busy A" is told anew.
    QTest::newRow("a unit busy elsewhere is tried again when next listed, told once")
        << 0 << QStringList{"list A*", "list A*", "list A", "end A upgraded", "list", "list A*"}
        << QStringList{"start A",  "busy A",  "start A at once", "start A at once",
                       "result A", "start A", "busy A"}
        << "1 0 0 0, exit 0";
    // B starts in the same listing that finds A held. "busy A" follows "start B" only because
    // serves() logs turn.busy after serve() returns. A is not asked for again while B fills the
    // single place.
    QTest::newRow("a unit busy elsewhere takes no place")
        << 1 << QStringList{"list A* B", "list A* B", "end B upgraded", "list A B"}
        << QStringList{"start A", "start B", "busy A", "result B", "start A at once"}
        << "1 0 0 0, exit 0";
    // Unlike after a failure, A needs no unplugging here: the next listing starts it again, and
    // with patience, since it was not recorded as busy.
    QTest::newRow("a unit taken meanwhile is tried again, counted by its next end")
        << 0 << QStringList{"list A", "end A taken", "list A", "end A upgraded"}
        << QStringList{"start A", "start A", "result A"} << "1 0 0 0, exit 0";

    // A must first be missing from a listing; its return then gives "verify A" instead of "start
    // A". B keeps running throughout.
    QTest::newRow("a written unit waiting to be reconnected is not started until it is back")
        << 2 << QStringList{"list A B", "end A written",  "list B",        "list B",
                            "list A B", "end A verified", "end B upgraded"}
        << QStringList{"start A", "start B", "verify A", "result A", "result B"}
        << "2 0 0 0, exit 0";
    // "result A" comes from the closing loop of serves(), which ends units left in bench.written
    // as "not_verified".
    QTest::newRow("a written unit never back counts as waiting")
        << 0 << QStringList{"list A", "end A written", "list"} << QStringList{"start A", "result A"}
        << "0 0 0 1, exit 9";
    QTest::newRow("a written unit back and failing counts as failed")
        << 0 << QStringList{"list A", "end A written", "list", "list A", "end A check_failed"}
        << QStringList{"start A", "verify A", "result A"} << "0 0 1 0, exit 6";

    // The refusal's exit code 4 remains although A is upgraded afterwards.
    QTest::newRow("a foreign device refused once while it stays, beside a unit")
        << 0 << QStringList{"list F!", "list F!", "list F!", "list A", "end A upgraded"}
        << QStringList{"refuse F", "result F", "start A", "result A"} << "1 1 0 0, exit 4";
    // With two places, A and B both start although F is listed between them. They are still
    // running at the end, so the summary counts only F.
    QTest::newRow("a foreign device among units served at once takes no place")
        << 2 << QStringList{"list A F! B", "list A F! B"}
        << QStringList{"start A", "start B", "refuse F", "result F"} << "0 1 0 0, exit 4";
    QTest::newRow("a foreign device plugged in again is refused again, counted once")
        << 0 << QStringList{"list F!", "list", "list F!"}
        << QStringList{"refuse F", "result F", "refuse F", "result F"} << "0 1 0 0, exit 4";

    QTest::newRow("cannot be read back three times in a row: may be faulty")
        << 0 << QStringList{"list A", "end A check_failed", "list",
                            "list A", "end A check_failed", "list",
                            "list A", "end A check_failed"}
        << QStringList{"start A", "result A", "start A",         "result A",
                       "start A", "result A", "faulty A after 3"}
        << "0 0 1 0, exit 6";
    // The failed reads run 1, 0, 1, 2, so the three needed in a row are never reached, although
    // three failed in all.
    QTest::newRow("a read-back made in between starts the count again")
        << 0 << QStringList{"list A", "end A check_failed", "list",
                            "list A", "end A verified",     "list",
                            "list A", "end A check_failed", "list",
                            "list A", "end A check_failed"}
        << QStringList{"start A", "result A", "start A", "result A",
                       "start A", "result A", "start A", "result A"}
        << "0 0 1 0, exit 6";

    // The empty listing in between ends the first spell, so the second "list denied" is told
    // again. Neither affects the counts or the exit code.
    QTest::newRow("no access said once while it lasts, and again when it comes back")
        << 0 << QStringList{"list denied", "list denied", "list", "list denied"}
        << QStringList{"no access", "no access"} << "0 0 0 0, exit 0";
}

void TestBenchScheduler::serves()
{
    QFETCH(int, parallel);
    QFETCH(QStringList, steps);
    // One bench lives through all the steps of a row, since what a listing leads to depends on
    // what earlier listings and ends left in it.
    Upgrade::Bench bench;
    bench.parallel = parallel;
    QStringList seen;
    for (const QString &step : steps) {
        QStringList words = step.split(' ', Qt::SkipEmptyParts);
        const QString verb = words.takeFirst();
        // Any verb other than "end" is taken as a listing.
        if (verb == "end") {
            ended(&bench, words.at(0), words.at(1), &seen);
            continue;
        }
        const Listing now = listing(words);
        const Upgrade::BenchTurn turn =
            Upgrade::serve(&bench, now.bus, [&](const Upgrade::BenchStart &start) {
                // Logged before the answer is known, so a unit held elsewhere shows "start A"
                // first and "busy A" later.
                seen << (start.returned ? "verify " : "start ") + start.serial +
                            (start.patience_ms == 0 ? " at once" : "");
                return now.held.contains(start.serial) ? Upgrade::Access::other_program
                                                       : Upgrade::Access::free;
            });
        for (const auto &[serial, held] : turn.busy) {
            QCOMPARE(held, Upgrade::Access::other_program);
            seen << "busy " + serial;
        }
        if (turn.several_units)
            seen << "several";
        if (!turn.no_access.isEmpty())
            seen << "no access";
        // The caller tells a refusal as it tells a session's end.
        for (const QString &serial : turn.refused) {
            seen << "refuse " + serial;
            // The refusal has to be passed back to the bench, as this is what brings "result F"
            // and the count under refused.
            ended(&bench, serial, "refused", &seen);
        }
    }
    // Copied because ended() hands the bench to session_ended, which may change bench.written
    // during the loop. The set's order makes the results come out by serial.
    const std::set<QString> unreturned = bench.written;
    for (const QString &serial : unreturned)
        ended(&bench, serial, "not_verified", &seen);
    // QTEST leaves the function on a mismatch, so the summary is compared only when the sequence
    // is right.
    QTEST(seen, "seen");

    const Upgrade::BenchSummary counted = Upgrade::summary(bench);
    QTEST(QStringLiteral("%1 %2 %3 %4, exit %5")
              .arg(counted.done)
              .arg(counted.refused)
              .arg(counted.failed)
              .arg(counted.waiting)
              .arg(counted.exit_code),
          "summary");
}

// No application object is created; the steps are plain calls and need no event loop.
QTEST_APPLESS_MAIN(TestBenchScheduler)
#include "tst_bench_scheduler.moc"
