<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>LogWindowDialog</name>
    <message>
        <source>clear</source>
        <translation>leeren</translation>
    </message>
    <message>
        <source>save output</source>
        <translation>Ausgabe speichern</translation>
    </message>
    <message>
        <source>hide log</source>
        <translation>Protokoll ausblenden</translation>
    </message>
    <message>
        <source>Debug: %1</source>
        <translation>Debug: %1</translation>
    </message>
    <message>
        <source>%1</source>
        <translation>%1</translation>
    </message>
    <message>
        <source>Warning: %1</source>
        <translation>Warnung: %1</translation>
    </message>
    <message>
        <source>CRITICAL: %1</source>
        <translation>KRITISCH: %1</translation>
    </message>
    <message>
        <source>FATAL: %1</source>
        <translation>FATAL: %1</translation>
    </message>
    <message>
        <source>Save Log Output</source>
        <translation>Protokoll speichern</translation>
    </message>
    <message>
        <source>%1/logfile.txt</source>
        <translation>%1/logfile.txt</translation>
    </message>
    <message>
        <source>Text Files (*.txt);;All Files (*)</source>
        <translation>Textdateien (*.txt);;Alle Dateien (*)</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Fehler</translation>
    </message>
    <message>
        <source>&lt;nobr&gt;File &apos;%1&apos;&lt;br/&gt;cannot be opened for writing.&lt;br/&gt;&lt;br/&gt;The log output could &lt;b&gt;not&lt;/b&gt; be saved!&lt;/nobr&gt;</source>
        <translation>&lt;nobr&gt;Die Datei &apos;%1&apos;&lt;br/&gt;kann nicht zum Schreiben geöffnet werden.&lt;br/&gt;&lt;br/&gt;Das Protokoll wurde &lt;b&gt;nicht&lt;/b&gt; gespeichert!&lt;/nobr&gt;</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Installs the carried firmware on the connected unit</source>
        <translation>Installiert die mitgelieferte Firmware auf dem angeschlossenen Gerät</translation>
    </message>
    <message>
        <source>Unavailable until a unit that can be upgraded is connected</source>
        <translation>Nicht verfügbar, bis ein Gerät angeschlossen ist, das aktualisiert werden kann</translation>
    </message>
</context>
<context>
    <name>ProgressBar</name>
    <message>
        <source>%1 percent done</source>
        <translation>%1 Prozent erledigt</translation>
    </message>
</context>
<context>
    <name>StatusLabel</name>
    <message>
        <source>Connection status</source>
        <translation>Verbindungsstatus</translation>
    </message>
</context>
<context>
    <name>StatusPresenter</name>
    <message>
        <source>Upgrading firmware</source>
        <translation>Firmware wird aktualisiert</translation>
    </message>
    <message>
        <source>Uploading &amp; verifying</source>
        <translation>Auslesen &amp; Prüfen</translation>
    </message>
    <message>
        <source>Done. Disconnect USB cable.</source>
        <translation>Fertig. USB-Kabel trennen.</translation>
    </message>
</context>
<context>
    <name>cli</name>
    <message>
        <source>the simulator script cannot run</source>
        <translation>das Simulatorskript kann nicht laufen</translation>
    </message>
    <message>
        <source>the carried dfu-util cannot run in </source>
        <translation>das mitgelieferte dfu-util kann nicht laufen in </translation>
    </message>
    <message>
        <source>DFU_UTIL_SIMULATOR_CONFIG names no prepared configuration: </source>
        <translation>DFU_UTIL_SIMULATOR_CONFIG nennt keine vorbereitete Konfiguration: </translation>
    </message>
    <message>
        <source>kelvora-updater-cli: warning: the password in --history can be read by other users of this machine in the process list; put it in PGPASSFILE or in the setting history/url instead
</source>
        <translation>kelvora-updater-cli: Warnung: Das Passwort in --history können andere Benutzer dieses Rechners in der Prozessliste lesen; legen Sie es stattdessen in PGPASSFILE oder in die Einstellung history/url
</translation>
    </message>
    <message>
        <source>the USB helper cannot run: </source>
        <translation>das USB-Hilfsprogramm kann nicht laufen: </translation>
    </message>
    <message>
        <source>kelvora-updater-cli: standard input is not a terminal; give --yes to write without asking</source>
        <translation>kelvora-updater-cli: Die Standardeingabe ist kein Terminal; geben Sie --yes an, um ohne Nachfrage zu schreiben</translation>
    </message>
    <message>
        <source>not the units&apos; bootloader</source>
        <translation>nicht der Bootloader der Geräte</translation>
    </message>
    <message>
        <source>unit unreadable: reconnect it while holding the left knob</source>
        <translation>Gerät nicht lesbar: Schließen Sie es mit gedrücktem linkem Knopf neu an</translation>
    </message>
    <message>
        <source>blank product record: not written</source>
        <translation>leerer Produkteintrag: nicht geschrieben</translation>
    </message>
    <message>
        <source>another product: not written</source>
        <translation>anderes Produkt: nicht geschrieben</translation>
    </message>
    <message>
        <source>another revision: upgrade possible</source>
        <translation>andere Revision: Update möglich</translation>
    </message>
    <message>
        <source>runs the carried revision: verify only</source>
        <translation>hat die mitgelieferte Revision: nur prüfen</translation>
    </message>
    <message>
        <source>cannot be judged</source>
        <translation>nicht beurteilbar</translation>
    </message>
    <message>
        <source>(none readable)</source>
        <translation>(keine lesbar)</translation>
    </message>
    <message>
        <source>product record: %1; firmware block: %2</source>
        <translation>Produkteintrag: %1; Firmware-Block: %2</translation>
    </message>
    <message>
        <source>the firmware this program writes</source>
        <translation>die Firmware, die dieses Programm schreibt</translation>
    </message>
    <message>
        <source>Write %1 %2 into unit %3 (now %4)?</source>
        <translation>%1 %2 in Gerät %3 schreiben (jetzt %4)?</translation>
    </message>
    <message>
        <source>no revision</source>
        <translation>keine Revision</translation>
    </message>
    <message>
        <source>Upgrade every unit connected from now on?</source>
        <translation>Jedes ab jetzt angeschlossene Gerät aktualisieren?</translation>
    </message>
    <message>
        <source>not confirmed; nothing written</source>
        <translation>nicht bestätigt; nichts geschrieben</translation>
    </message>
    <message>
        <source>Waiting for units; interrupt (Ctrl+C) to stop.</source>
        <translation>Warte auf Geräte; Abbruch mit Strg+C.</translation>
    </message>
    <message>
        <source>kelvora-updater-cli: %1 units are connected; connect one only (or use --parallel)</source>
        <translation>kelvora-updater-cli: %1 Geräte sind angeschlossen; schließen Sie nur eines an (oder nutzen Sie --parallel)</translation>
    </message>
    <message>
        <source>written, not verified: the unit was not listed again. </source>
        <translation>geschrieben, nicht geprüft: Das Gerät wurde nicht wieder gelistet. </translation>
    </message>
    <message>
        <source>, %1 written and waiting to be reconnected</source>
        <translation>, %1 geschrieben und warten auf das Neuanschließen</translation>
    </message>
    <message>
        <source>kelvora-updater-cli: history --shared: no shared history is set; give --history or the setting history/url
</source>
        <translation>kelvora-updater-cli: history --shared: Keine gemeinsame Historie eingestellt; geben Sie --history oder die Einstellung history/url an
</translation>
    </message>
    <message>
        <source>kelvora-updater-cli: the shared history %1 cannot be read: %2
</source>
        <translation>kelvora-updater-cli: Die gemeinsame Historie %1 kann nicht gelesen werden: %2
</translation>
    </message>
    <message>
        <source>kelvora-updater-cli: the history %1 cannot be read: %2
</source>
        <translation>kelvora-updater-cli: Die Historie %1 kann nicht gelesen werden: %2
</translation>
    </message>
    <message>
        <source>Usage: kelvora-updater-cli [OPTION]... COMMAND
Upgrade the firmware of Kelvora units in their USB bootloader (DFU 0483:df11)
with the image this program carries, and verify it by a full read-back.

Commands:
  list                 the units in DFU mode; for a single unit also its product
                       and firmware revision
  info                 the connected unit&apos;s product record and firmware block,
                       and the carried image&apos;s
  upgrade              judge the unit; write the carried image into a unit that
                       needs it, wait for the unit to come back and verify it; a
                       unit that already runs the carried revision is verified,
                       and written only when its flash differs
  verify               read the unit back and compare it with the carried image
  watch                on a bench: serve units one after another as they are
                       connected, one result per unit, until interrupted; a
                       written unit is verified whenever it comes back
  history              the steps recorded on this machine, oldest first: each
                       unit judged, refused, written and verified; with
                       --shared those of every bench in the shared database

Options:
  -y, --yes            write without asking (upgrade, watch); without it the
                       program asks on the terminal and refuses when standard
                       input is not one
      --dry-run        upgrade, watch: judge each unit and say what would be
                       done, with the exit code the real run would give; nothing
                       is written and nothing read back
      --force-write    write also a unit that runs the carried revision and
                       whose flash matches
      --parallel N     watch: serve up to N units at once (1 to 64); without it
                       more than one unit on the bus is refused
      --timeout SECONDS
                       wait this long for a unit to appear (default 10); also
                       how long to wait for a write that an ended program left
                       running on the unit (without it: until it has ended)
      --return-timeout SECONDS
                       after a write, wait this long for the unit to come back:
                       a unit returns to its bootloader when it is reconnected
                       while the left knob is held (default 300)
      --json           one JSON object per line on standard output, with the
                       keys event, serial, product, revision, result, message;
                       no progress line
      --simulator      simulator mode: the carried dfu-util runs against virtual
                       units; with DFU_UTIL_SIMULATOR_CONFIG set, the simulated
                       bus starts from that prepared configuration, one of the
                       files in /usr/lib/kelvora-updater/simulator/configs/
                       (installed) or &lt;build&gt;/simulator/configs/ (build tree),
                       without .conf
      --serial S       only the unit with this serial: others on the bus are
                       left alone (history: that unit&apos;s records only)
      --since DATE     history: records from DATE on (2026-12-18, or a time in
                       ISO 8601; UTC unless a zone is given)
      --csv            history: comma-separated values with a header line
      --shared         history: read the shared database (--history or the
                       setting), each record with its bench
      --log-dir DIR    upgrade, verify, watch: one file per unit session in DIR
                       (SERIAL-TIME.log): the serial, the times, and each
                       dfu-util command line with what it printed
      --history URL    send the records also to the PostgreSQL database of this
                       libpq URI, shared by benches (default: the setting
                       history/url of ~/.config/kelvora-updater/kelvora-updater.conf)
  -q, --quiet          no log messages, only results and errors
  -v, --verbose        all log messages, debug included
  -h, --help           show this help and exit
      --version        show the version and exit

Results (the result key of the last event):
</source>
        <translation>Aufruf: kelvora-updater-cli [OPTION]... BEFEHL
Aktualisiert die Firmware von Kelvora-Geräten in ihrem USB-Bootloader (DFU 0483:df11)
mit dem Image, das dieses Programm mitbringt, und prüft sie durch vollständiges Auslesen.

Befehle:
  list                 die Geräte im DFU-Modus; bei einem einzelnen Gerät auch sein
                       Produkt und seine Firmware-Revision
  info                 Produkteintrag und Firmware-Block des angeschlossenen Geräts
                       und die des mitgelieferten Images
  upgrade              das Gerät beurteilen; das mitgelieferte Image in ein Gerät
                       schreiben, das es braucht, auf die Rückkehr des Geräts warten
                       und es prüfen; ein Gerät, das schon die mitgelieferte Revision
                       hat, wird geprüft und nur geschrieben, wenn sein Flash abweicht
  verify               das Gerät auslesen und mit dem mitgelieferten Image vergleichen
  watch                am Prüfplatz: Geräte nacheinander bedienen, wie sie
                       angeschlossen werden, ein Ergebnis je Gerät, bis zum Abbruch;
                       ein geschriebenes Gerät wird geprüft, sobald es zurückkommt
  history              die auf diesem Rechner aufgezeichneten Schritte, älteste
                       zuerst: jedes Gerät beurteilt, abgelehnt, geschrieben und
                       geprüft; mit --shared die aller Prüfplätze der gemeinsamen
                       Datenbank

Optionen:
  -y, --yes            ohne Nachfrage schreiben (upgrade, watch); ohne fragt das
                       Programm am Terminal und lehnt ab, wenn die Standardeingabe
                       keines ist
      --dry-run        upgrade, watch: jedes Gerät beurteilen und sagen, was getan
                       würde, mit dem Rückgabewert des echten Laufs; nichts wird
                       geschrieben und nichts ausgelesen
      --force-write    auch ein Gerät schreiben, das die mitgelieferte Revision hat
                       und dessen Flash übereinstimmt
      --parallel N     watch: bis zu N Geräte zugleich bedienen (1 bis 64); ohne
                       wird mehr als ein Gerät am Bus abgelehnt
      --timeout SEKUNDEN
                       so lange warten, bis ein Gerät erscheint (Vorgabe 10); auch
                       wie lange auf ein Schreiben gewartet wird, das ein beendetes
                       Programm auf dem Gerät laufen ließ (ohne: bis es endet)
      --return-timeout SEKUNDEN
                       nach dem Schreiben so lange auf die Rückkehr des Geräts
                       warten: Ein Gerät kehrt in seinen Bootloader zurück, wenn es
                       mit gedrücktem linkem Knopf neu angeschlossen wird (Vorgabe
                       300)
      --json           ein JSON-Objekt je Zeile auf der Standardausgabe, mit den
                       Schlüsseln event, serial, product, revision, result, message;
                       keine Fortschrittszeile
      --simulator      Simulatormodus: das mitgelieferte dfu-util läuft gegen
                       virtuelle Geräte; mit gesetztem DFU_UTIL_SIMULATOR_CONFIG
                       beginnt der simulierte Bus mit jener vorbereiteten
                       Konfiguration, einer der Dateien in
                       /usr/lib/kelvora-updater/simulator/configs/ (installiert)
                       oder &lt;build&gt;/simulator/configs/ (Build-Baum), ohne .conf
      --serial S       nur das Gerät mit dieser Seriennummer: andere am Bus bleiben
                       unberührt (history: nur die Einträge dieses Geräts)
      --since DATUM    history: Einträge ab DATUM (2026-12-18, oder eine Zeit in
                       ISO 8601; UTC, wenn keine Zone angegeben ist)
      --csv            history: durch Kommas getrennte Werte mit einer Kopfzeile
      --shared         history: die gemeinsame Datenbank lesen (--history oder die
                       Einstellung), jeden Eintrag mit seinem Prüfplatz
      --log-dir ORDNER upgrade, verify, watch: eine Datei je Gerätesitzung in
                       ORDNER (SERIAL-TIME.log): die Seriennummer, die Zeiten und
                       jeder dfu-util-Aufruf mit dem, was er ausgab
      --history URL    die Einträge auch an die PostgreSQL-Datenbank dieser
                       libpq-URI senden, die Prüfplätze teilen (Vorgabe: die
                       Einstellung history/url in
                       ~/.config/kelvora-updater/kelvora-updater.conf)
  -q, --quiet          keine Protokollmeldungen, nur Ergebnisse und Fehler
  -v, --verbose        alle Protokollmeldungen, auch die zur Fehlersuche
  -h, --help           diese Hilfe zeigen und beenden
      --version        die Version zeigen und beenden

Ergebnisse (der Schlüssel result des letzten Ereignisses):
</translation>
    </message>
    <message>
        <source>
Exit status:
</source>
        <translation>
Rückgabewert:
</translation>
    </message>
    <message>
        <source>
Try &apos;kelvora-updater-cli --help&apos; for more information.
</source>
        <translation>
„kelvora-updater-cli --help“ gibt weitere Informationen.
</translation>
    </message>
    <message>
        <source>no command given (list, info, upgrade, verify, watch, history)</source>
        <translation>kein Befehl angegeben (list, info, upgrade, verify, watch, history)</translation>
    </message>
    <message>
        <source>one command only, not also &apos;%1&apos;</source>
        <translation>nur ein Befehl, nicht auch „%1“</translation>
    </message>
    <message>
        <source>unknown command &apos;%1&apos;</source>
        <translation>unbekannter Befehl „%1“</translation>
    </message>
    <message>
        <source>--yes and --force-write are for upgrade and watch only</source>
        <translation>--yes und --force-write gelten nur für upgrade und watch</translation>
    </message>
    <message>
        <source>--dry-run is for upgrade and watch only</source>
        <translation>--dry-run gilt nur für upgrade und watch</translation>
    </message>
    <message>
        <source>--quiet and --verbose exclude each other</source>
        <translation>--quiet und --verbose schließen einander aus</translation>
    </message>
    <message>
        <source>--timeout takes a whole number of seconds, 0 to %1</source>
        <translation>--timeout erwartet ganze Sekunden, 0 bis %1</translation>
    </message>
    <message>
        <source>--return-timeout takes a whole number of seconds, 0 to %1</source>
        <translation>--return-timeout erwartet ganze Sekunden, 0 bis %1</translation>
    </message>
    <message>
        <source>--serial takes a unit&apos;s serial: letters and digits</source>
        <translation>--serial erwartet die Seriennummer eines Geräts: Buchstaben und Ziffern</translation>
    </message>
    <message>
        <source>--since, --csv and --shared are for history only</source>
        <translation>--since, --csv und --shared gelten nur für history</translation>
    </message>
    <message>
        <source>history reads this machine&apos;s records; --history is for the commands that record, or for history --shared</source>
        <translation>history liest die Einträge dieses Rechners; --history gilt für die Befehle, die aufzeichnen, oder für history --shared</translation>
    </message>
    <message>
        <source>simulator mode shares nothing: --shared and --simulator exclude each other</source>
        <translation>der Simulatormodus teilt nichts: --shared und --simulator schließen einander aus</translation>
    </message>
    <message>
        <source>--json and --csv exclude each other</source>
        <translation>--json und --csv schließen einander aus</translation>
    </message>
    <message>
        <source>--since takes a date (2026-12-18) or a time in ISO 8601 (2026-12-18T14:30:00Z)</source>
        <translation>--since erwartet ein Datum (2026-12-18) oder eine Zeit in ISO 8601 (2026-12-18T14:30:00Z)</translation>
    </message>
    <message>
        <source>--log-dir is for upgrade, verify and watch only</source>
        <translation>--log-dir gilt nur für upgrade, verify und watch</translation>
    </message>
    <message>
        <source>--log-dir takes a folder</source>
        <translation>--log-dir erwartet einen Ordner</translation>
    </message>
    <message>
        <source>--parallel is for watch only</source>
        <translation>--parallel gilt nur für watch</translation>
    </message>
    <message>
        <source>--parallel takes a number of units, 1 to %1</source>
        <translation>--parallel erwartet eine Anzahl Geräte, 1 bis %1</translation>
    </message>
    <message>
        <source>carried image</source>
        <translation>mitgeliefertes Image</translation>
    </message>
    <message>
        <source>done</source>
        <translation>erledigt</translation>
    </message>
    <message>
        <source>--dry-run: what would be done</source>
        <translation>--dry-run: was getan würde</translation>
    </message>
    <message>
        <source>a write not confirmed</source>
        <translation>ein nicht bestätigtes Schreiben</translation>
    </message>
    <message>
        <source>no unit, or not the unit judged</source>
        <translation>kein Gerät, oder nicht das beurteilte</translation>
    </message>
    <message>
        <source>more than one unit</source>
        <translation>mehr als ein Gerät</translation>
    </message>
    <message>
        <source>not written</source>
        <translation>nicht geschrieben</translation>
    </message>
    <message>
        <source>done: upgraded and verified, verified, listed or shown</source>
        <translation>erledigt: aktualisiert und geprüft, geprüft, gelistet oder gezeigt</translation>
    </message>
    <message>
        <source>usage error, or a write that was not confirmed</source>
        <translation>Fehler im Aufruf, oder ein nicht bestätigtes Schreiben</translation>
    </message>
    <message>
        <source>no unit, or the unit changed before its write</source>
        <translation>kein Gerät, oder das Gerät wechselte vor dem Schreiben</translation>
    </message>
    <message>
        <source>unit refused (blank product record, another product, another DFU device)</source>
        <translation>Gerät abgelehnt (leerer Produkteintrag, anderes Produkt, anderes DFU-Gerät)</translation>
    </message>
    <message>
        <source>the write did not complete: the unit must be written again</source>
        <translation>das Schreiben wurde nicht abgeschlossen: das Gerät muss erneut geschrieben werden</translation>
    </message>
    <message>
        <source>the USB helper cannot run, or the unit cannot be opened (no access)</source>
        <translation>das USB-Hilfsprogramm kann nicht laufen, oder das Gerät lässt sich nicht öffnen (kein Zugriff)</translation>
    </message>
    <message>
        <source>written, not verified: the unit did not come back in time</source>
        <translation>geschrieben, nicht geprüft: das Gerät kam nicht rechtzeitig zurück</translation>
    </message>
    <message>
        <source>unit busy: another program handles it, or a write left by an ended
program still ran on it when --timeout ran out</source>
        <translation>Gerät belegt: ein anderes Programm bedient es, oder ein Schreiben eines beendeten
Programms lief noch, als --timeout ablief</translation>
    </message>
    <message>
        <source>history: the history file cannot be read (a link, damaged, not
an SQLite file)</source>
        <translation>history: die Historiendatei kann nicht gelesen werden (ein Link, beschädigt,
keine SQLite-Datei)</translation>
    </message>
    <message>
        <source>the unit does not answer (a listing of the bus hung): reconnect it
while holding the left knob</source>
        <translation>das Gerät antwortet nicht (eine Auflistung des Busses hing): Schließen Sie es
mit gedrücktem linkem Knopf neu an</translation>
    </message>
    <message>
        <source>history --shared: the shared database cannot be reached or read</source>
        <translation>history --shared: die gemeinsame Datenbank ist nicht erreichbar oder lesbar</translation>
    </message>
    <message>
        <source>interrupted</source>
        <translation>unterbrochen</translation>
    </message>
    <message>
        <source>the end of watch (its summary)
</source>
        <translation>das Ende von watch (seine Zusammenfassung)
</translation>
    </message>
    <message>
        <source>--log-dir: the folder %1 cannot be made</source>
        <translation>--log-dir: der Ordner %1 kann nicht angelegt werden</translation>
    </message>
    <message>
        <source>--log-dir: the folder %1 cannot be written</source>
        <translation>--log-dir: in den Ordner %1 kann nicht geschrieben werden</translation>
    </message>
    <message>
        <source>interrupted while reading the unit</source>
        <translation>unterbrochen beim Lesen des Geräts</translation>
    </message>
    <message>
        <source>interrupted while reading the unit back</source>
        <translation>unterbrochen beim Auslesen des Geräts</translation>
    </message>
    <message>
        <source>reading the whole image back</source>
        <translation>das ganze Image wird ausgelesen</translation>
    </message>
    <message>
        <source>interrupted after the write; the unit is not verified</source>
        <translation>unterbrochen nach dem Schreiben; das Gerät ist nicht geprüft</translation>
    </message>
    <message>
        <source>unit unreadable: reconnect it while holding the left knob (%1)</source>
        <translation>Gerät nicht lesbar: Schließen Sie es mit gedrücktem linkem Knopf neu an (%1)</translation>
    </message>
    <message>
        <source>the unit does not answer: the listing of the bus did not finish and was stopped (%1). Reconnect the unit while holding the left knob.</source>
        <translation>das Gerät antwortet nicht: Die Auflistung des Busses endete nicht und wurde abgebrochen (%1). Schließen Sie das Gerät mit gedrücktem linkem Knopf neu an.</translation>
    </message>
    <message>
        <source>the write did not complete (%1; %2): the unit holds no complete firmware and must be written again. If it has left the bus, reconnect it while holding the left knob.</source>
        <translation>das Schreiben wurde nicht abgeschlossen (%1; %2): Das Gerät hat keine vollständige Firmware und muss erneut geschrieben werden. Hat es den Bus verlassen, schließen Sie es mit gedrücktem linkem Knopf neu an.</translation>
    </message>
    <message>
        <source>The firmware is written. </source>
        <translation>Die Firmware ist geschrieben. </translation>
    </message>
    <message>
        <source>%1: this user may not open the unit. Install the udev rule 70-kelvora-updater.rules (the package does; man kelvora-updater-cli says how), then unplug the unit and plug it in again. A login without a local seat (over SSH, for example) needs membership in the group plugdev.</source>
        <translation>%1: Dieser Benutzer darf das Gerät nicht öffnen. Installieren Sie die udev-Regel 70-kelvora-updater.rules (das Paket tut es; man kelvora-updater-cli sagt, wie), dann stecken Sie das Gerät aus und wieder ein. Eine Anmeldung ohne lokalen Sitz (etwa über SSH) braucht die Mitgliedschaft in der Gruppe plugdev.</translation>
    </message>
    <message>
        <source>dfu-util cannot open the unit</source>
        <translation>dfu-util kann das Gerät nicht öffnen</translation>
    </message>
    <message>
        <source>the unit listing failed: </source>
        <translation>die Auflistung der Geräte schlug fehl: </translation>
    </message>
    <message>
        <source>%1 units are connected; connect one only</source>
        <translation>%1 Geräte sind angeschlossen; schließen Sie nur eines an</translation>
    </message>
    <message>
        <source>a DFU device that is not the units&apos; bootloader is connected</source>
        <translation>ein DFU-Gerät, das nicht der Bootloader der Geräte ist, ist angeschlossen</translation>
    </message>
    <message>
        <source>no unit in DFU mode is connected</source>
        <translation>kein Gerät im DFU-Modus angeschlossen</translation>
    </message>
    <message>
        <source>interrupted while waiting for a unit</source>
        <translation>unterbrochen beim Warten auf ein Gerät</translation>
    </message>
    <message>
        <source> Gave up waiting after %1 s.</source>
        <translation> Warten nach %1 s aufgegeben.</translation>
    </message>
    <message>
        <source>interrupted while an earlier write ran on the unit</source>
        <translation>unterbrochen, während ein früheres Schreiben auf dem Gerät lief</translation>
    </message>
    <message>
        <source>the unit&apos;s flash holds the carried image</source>
        <translation>der Flash des Geräts enthält das mitgelieferte Image</translation>
    </message>
    <message>
        <source>written, not verified: the unit cannot be read again. </source>
        <translation>geschrieben, nicht geprüft: Das Gerät kann nicht wieder gelesen werden. </translation>
    </message>
    <message>
        <source>upgraded to %1 and verified</source>
        <translation>auf %1 aktualisiert und geprüft</translation>
    </message>
    <message>
        <source>runs %1: it would be verified, and written only if its flash differs; nothing done (dry run)</source>
        <translation>hat %1: Es würde geprüft und nur geschrieben, wenn sein Flash abweicht; nichts getan (Probelauf)</translation>
    </message>
    <message>
        <source>already runs %1; the flash holds the carried image</source>
        <translation>hat bereits %1; der Flash enthält das mitgelieferte Image</translation>
    </message>
    <message>
        <source>; it needs the write</source>
        <translation>; es braucht das Schreiben</translation>
    </message>
    <message>
        <source>%1 would be written over %2, then verified; nothing written (dry run)</source>
        <translation>%1 würde über %2 geschrieben, dann geprüft; nichts geschrieben (Probelauf)</translation>
    </message>
    <message>
        <source>interrupted; nothing written</source>
        <translation>unterbrochen; nichts geschrieben</translation>
    </message>
    <message>
        <source> (%1); the unit written before it holds no complete firmware</source>
        <translation> (%1); das zuvor geschriebene Gerät hat keine vollständige Firmware</translation>
    </message>
    <message>
        <source>%1 unit in DFU mode</source>
        <translation>%1 Gerät im DFU-Modus</translation>
    </message>
    <message>
        <source>%1 units in DFU mode</source>
        <translation>%1 Geräte im DFU-Modus</translation>
    </message>
    <message>
        <source>%1 done, %2 refused, %3 failed</source>
        <translation>%1 erledigt, %2 abgelehnt, %3 fehlgeschlagen</translation>
    </message>
    <message>
        <source>on %1, %2 %3</source>
        <translation>auf %1, %2 %3</translation>
    </message>
    <message>
        <source>%1:%2 left</source>
        <translation>noch %1:%2</translation>
    </message>
    <message>
        <source>exit </source>
        <translation>Rückgabe </translation>
    </message>
    <message>
        <source>writing %1</source>
        <translation>schreibe %1</translation>
    </message>
    <message>
        <source>verify: another revision</source>
        <translation>verify: andere Revision</translation>
    </message>
    <message>
        <source>the verification failed (the read-back differs or could not be made,
or verify found another revision)</source>
        <translation>die Prüfung schlug fehl (das Ausgelesene weicht ab oder ließ sich nicht lesen,
oder verify fand eine andere Revision)</translation>
    </message>
    <message>
        <source>unit read-protected: it cannot be upgraded here (contact service)</source>
        <translation>Gerät lesegeschützt: Es kann hier nicht aktualisiert werden (wenden Sie sich an den Service)</translation>
    </message>
    <message>
        <source>the unit could not be checked: the read-back failed (%1). Its flash is not known to differ, and nothing is written for it; reconnect the unit while holding the left knob and check it again. A unit that cannot be read back again and again may be faulty: contact service.</source>
        <translation>das Gerät konnte nicht geprüft werden: Das Auslesen schlug fehl (%1). Dass sein Flash abweicht, ist nicht bekannt, und es wird nichts dafür geschrieben; schließen Sie das Gerät mit gedrücktem linkem Knopf neu an und prüfen Sie es erneut. Ein Gerät, das sich immer wieder nicht auslesen lässt, ist womöglich defekt: Wenden Sie sich an den Service.</translation>
    </message>
    <message>
        <source>the unit is read-protected and cannot be upgraded with this tool: contact service</source>
        <translation>das Gerät ist lesegeschützt und kann mit diesem Programm nicht aktualisiert werden: Wenden Sie sich an den Service</translation>
    </message>
    <message>
        <source>runs %1, not the carried %2: it needs the upgrade; nothing read back</source>
        <translation>hat %1, nicht die mitgelieferte %2: Es braucht das Update; nichts ausgelesen</translation>
    </message>
    <message>
        <source>no readable revision</source>
        <translation>keine lesbare Revision</translation>
    </message>
    <message>
        <source>the write was cancelled; the unit stays in its bootloader and must be written again</source>
        <translation>das Schreiben wurde abgebrochen; das Gerät bleibt in seinem Bootloader und muss erneut geschrieben werden</translation>
    </message>
    <message>
        <source>kelvora-updater-cli: a write is in progress and is not cut short; waiting for it to end. Press Ctrl+C again to cancel it (the unit must then be written again).
</source>
        <translation>kelvora-updater-cli: Ein Schreiben läuft und wird nicht abgebrochen; warte auf sein Ende. Drücken Sie erneut Strg+C, um es abzubrechen (das Gerät muss dann erneut geschrieben werden).
</translation>
    </message>
    <message>
        <source>the write an earlier program started on unit %1 has ended; the unit is not verified: it did not come back within %2 s. </source>
        <translation>das Schreiben, das ein früheres Programm auf Gerät %1 begann, ist beendet; das Gerät ist nicht geprüft: Es kam nicht binnen %2 s zurück. </translation>
    </message>
</context>
<context>
    <name>close_prompt</name>
    <message>
        <source>Stop the write and close now?</source>
        <translation>Schreiben abbrechen und jetzt schließen?</translation>
    </message>
    <message>
        <source>The unit will be left without complete firmware until it is upgraded again.</source>
        <translation>Das Gerät bleibt ohne vollständige Firmware, bis es erneut aktualisiert wird.</translation>
    </message>
    <message>
        <source>Keep writing</source>
        <translation>Weiter schreiben</translation>
    </message>
    <message>
        <source>Close now</source>
        <translation>Jetzt schließen</translation>
    </message>
    <message>
        <source>The firmware is being written to the unit.</source>
        <translation>Die Firmware wird in das Gerät geschrieben.</translation>
    </message>
    <message>
        <source>Keep the unit connected. Should the program close once the write has ended, or stay open?</source>
        <translation>Lassen Sie das Gerät angeschlossen. Soll sich das Programm schließen, sobald das Schreiben beendet ist, oder geöffnet bleiben?</translation>
    </message>
    <message>
        <source>Close when the write has ended</source>
        <translation>Schließen, wenn das Schreiben beendet ist</translation>
    </message>
    <message>
        <source>Stay</source>
        <translation>Geöffnet lassen</translation>
    </message>
</context>
<context>
    <name>dfu</name>
    <message>
        <source>dfu-util did not finish listing the units</source>
        <translation>dfu-util hat die Auflistung der Geräte nicht beendet</translation>
    </message>
    <message>
        <source>dfu-util could not be started</source>
        <translation>dfu-util konnte nicht gestartet werden</translation>
    </message>
    <message>
        <source>the folder for its unit locks and write records cannot be used, so it handles no unit: %1</source>
        <translation>der Ordner für seine Gerätesperren und Schreibeinträge ist nicht nutzbar, daher bedient es kein Gerät: %1</translation>
    </message>
    <message>
        <source>dfu-util stopped responding and was ended</source>
        <translation>dfu-util reagierte nicht mehr und wurde beendet</translation>
    </message>
    <message>
        <source>dfu-util stopped responding and was ended (</source>
        <translation>dfu-util reagierte nicht mehr und wurde beendet (</translation>
    </message>
    <message>
        <source>dfu-util crashed</source>
        <translation>dfu-util ist abgestürzt</translation>
    </message>
    <message>
        <source>dfu-util ended with exit code %1</source>
        <translation>dfu-util endete mit Rückgabewert %1</translation>
    </message>
    <message>
        <source>dfu-util read back %1 of %2 bytes</source>
        <translation>dfu-util las %1 von %2 Bytes aus</translation>
    </message>
    <message>
        <source>there is neither a runtime nor a home folder for this user</source>
        <translation>für diesen Benutzer gibt es weder einen Laufzeit- noch einen Home-Ordner</translation>
    </message>
    <message>
        <source>%1 cannot be made: %2</source>
        <translation>%1 kann nicht angelegt werden: %2</translation>
    </message>
    <message>
        <source>%1 is a symbolic link</source>
        <translation>%1 ist ein symbolischer Link</translation>
    </message>
    <message>
        <source>%1 is not a folder</source>
        <translation>%1 ist kein Ordner</translation>
    </message>
    <message>
        <source>%1 cannot be opened: %2</source>
        <translation>%1 kann nicht geöffnet werden: %2</translation>
    </message>
    <message>
        <source>%1 cannot be examined: %2</source>
        <translation>%1 kann nicht untersucht werden: %2</translation>
    </message>
    <message>
        <source>%1 belongs to another user (uid %2)</source>
        <translation>%1 gehört einem anderen Benutzer (uid %2)</translation>
    </message>
    <message>
        <source>%1 can be written by other users (mode %2)</source>
        <translation>%1 kann von anderen Benutzern beschrieben werden (Modus %2)</translation>
    </message>
</context>
<context>
    <name>entry</name>
    <message>
        <source>Kelvora Firmware Upgrade Tool %1 - Log</source>
        <translation>Kelvora Firmware Upgrade Tool %1 - Protokoll</translation>
    </message>
    <message>
        <source>kelvora-updater: %1
Try &apos;kelvora-updater --help&apos; for more information.
</source>
        <translation>kelvora-updater: %1
„kelvora-updater --help“ gibt weitere Informationen.
</translation>
    </message>
    <message>
        <source>Usage: kelvora-updater [OPTION]...
Upgrade the firmware of Kelvora units over USB (DFU device 0483:df11).

Options:
  -s, --use-simulator     simulated device interaction: a virtual unit
  -S, --no-use-simulator  a real device, even when -s is given too
  -l, --use-log-window    collect the log in the log window (Ctrl+L)
  -q, --quiet             no log messages on standard error
  -v, --verbose           all log messages, debug included
  -h, --help              show this help and exit
      --version           show the version and exit

Without -q or -v standard error gets warnings and errors only; QT_LOGGING_RULES
picks categories (kelvora.app, kelvora.dfu, kelvora.dfu.run, kelvora.device,
kelvora.control, kelvora.gui, kelvora.settings, kelvora.history).

Keys: Tab moves between the buttons, Space, Return or Enter presses the one
with the focus; Ctrl+L shows and hides the log window; Escape or Q stops the
device handling; Ctrl+Q closes the window (during a write it asks first).

Exit status:
  0    closed normally
  1    usage error
  2    the layout file of this build cannot be read
  3    no display to open the window on (kelvora-updater-cli needs none)

See also kelvora-updater(1) and kelvora-updater-cli(1).
</source>
        <translation>Aufruf: kelvora-updater [OPTION]...
Aktualisiert die Firmware von Kelvora-Geräten über USB (DFU-Gerät 0483:df11).

Optionen:
  -s, --use-simulator     simulierte Geräte: ein virtuelles Gerät
  -S, --no-use-simulator  ein echtes Gerät, auch wenn -s ebenfalls angegeben ist
  -l, --use-log-window    das Protokoll im Protokollfenster sammeln (Strg+L)
  -q, --quiet             keine Protokollmeldungen auf der Standardfehlerausgabe
  -v, --verbose           alle Protokollmeldungen, auch die zur Fehlersuche
  -h, --help              diese Hilfe zeigen und beenden
      --version           die Version zeigen und beenden

Ohne -q oder -v erhält die Standardfehlerausgabe nur Warnungen und Fehler;
QT_LOGGING_RULES wählt Kategorien (kelvora.app, kelvora.dfu, kelvora.dfu.run,
kelvora.device, kelvora.control, kelvora.gui, kelvora.settings, kelvora.history).

Tasten: Tab wechselt zwischen den Schaltflächen, Leertaste, Eingabe oder Enter
drückt die mit dem Fokus; Strg+L zeigt und verbirgt das Protokollfenster; Escape
oder Q beendet die Gerätebedienung; Strg+Q schließt das Fenster (während eines
Schreibvorgangs fragt es zuerst).

Rückgabewert:
  0    normal geschlossen
  1    Fehler im Aufruf
  2    die Layout-Datei dieses Builds kann nicht gelesen werden
  3    kein Bildschirm für das Fenster (kelvora-updater-cli braucht keinen)

Siehe auch kelvora-updater(1) und kelvora-updater-cli(1).
</translation>
    </message>
    <message>
        <source>DISPLAY is not set</source>
        <translation>DISPLAY ist nicht gesetzt</translation>
    </message>
    <message>
        <source>kelvora-updater: no display to open the window on (%1); kelvora-updater-cli upgrades units without one
</source>
        <translation>kelvora-updater: kein Bildschirm, auf dem sich das Fenster öffnen lässt (%1); kelvora-updater-cli aktualisiert Geräte auch ohne
</translation>
    </message>
    <message>
        <source>--quiet and --verbose exclude each other</source>
        <translation>--quiet und --verbose schließen einander aus</translation>
    </message>
</context>
<context>
    <name>unit_session</name>
    <message>
        <source>the unit&apos;s product record is blank; it is not written</source>
        <translation>der Produkteintrag des Geräts ist leer; es wird nicht geschrieben</translation>
    </message>
    <message>
        <source>the unit is another product (%1); the carried firmware is for %2</source>
        <translation>das Gerät ist ein anderes Produkt (%1); die mitgelieferte Firmware ist für %2</translation>
    </message>
    <message>
        <source>the unit&apos;s records cannot be judged</source>
        <translation>die Einträge des Geräts sind nicht beurteilbar</translation>
    </message>
    <message>
        <source>this build does not write a unit with a blank record</source>
        <translation>dieser Build schreibt kein Gerät mit leerem Eintrag</translation>
    </message>
    <message>
        <source>the unit&apos;s records were not read</source>
        <translation>die Einträge des Geräts wurden nicht gelesen</translation>
    </message>
    <message>
        <source>the unit is no longer the one judged; nothing written</source>
        <translation>das Gerät ist nicht mehr das beurteilte; nichts geschrieben</translation>
    </message>
    <message>
        <source>the unit is no longer the one judged; nothing more written</source>
        <translation>das Gerät ist nicht mehr das beurteilte; nichts weiter geschrieben</translation>
    </message>
    <message>
        <source>dfu-util reported no progress of %1 bytes</source>
        <translation>dfu-util meldete keinen Fortschritt der %1 Bytes</translation>
    </message>
    <message>
        <source>dfu-util reported %1 of %2 bytes sent</source>
        <translation>dfu-util meldete %1 von %2 Bytes gesendet</translation>
    </message>
    <message>
        <source>the whole image was sent, then dfu-util said: </source>
        <translation>das ganze Image wurde gesendet, dann meldete dfu-util: </translation>
    </message>
    <message>
        <source>written, not verified: the unit did not come back within %1 s. </source>
        <translation>geschrieben, nicht geprüft: Das Gerät kam nicht binnen %1 s zurück. </translation>
    </message>
    <message>
        <source>interrupted after the write; the unit is not verified</source>
        <translation>unterbrochen nach dem Schreiben; das Gerät ist nicht geprüft</translation>
    </message>
    <message>
        <source>the unit&apos;s flash differs from the carried image</source>
        <translation>der Flash des Geräts weicht vom mitgelieferten Image ab</translation>
    </message>
    <message>
        <source>To check it, disconnect the unit and reconnect it while holding the left knob.</source>
        <translation>Zum Prüfen trennen Sie das Gerät und schließen es mit gedrücktem linkem Knopf wieder an.</translation>
    </message>
    <message>
        <source>A write started earlier is still running on unit %1. Wait until it has ended; do not disconnect the unit.</source>
        <translation>Ein früher begonnenes Schreiben läuft noch auf Gerät %1. Warten Sie, bis es beendet ist; trennen Sie das Gerät nicht.</translation>
    </message>
    <message>
        <source>unit %1 is being handled by another program; it is left alone</source>
        <translation>Gerät %1 wird von einem anderen Programm bedient; es bleibt unberührt</translation>
    </message>
    <message>
        <source>No unit serial given: nothing was written</source>
        <translation>Keine Seriennummer angegeben: nichts wurde geschrieben</translation>
    </message>
    <message>
        <source>the unit is read-protected (</source>
        <translation>das Gerät ist lesegeschützt (</translation>
    </message>
    <message>
        <source>stopped by the user; the unit must be written again</source>
        <translation>vom Benutzer abgebrochen; das Gerät muss erneut geschrieben werden</translation>
    </message>
    <message>
        <source>An earlier program has written unit %1; this program checks it once it is listed again. </source>
        <translation>Ein früheres Programm hat Gerät %1 geschrieben; dieses Programm prüft es, sobald es wieder gelistet wird. </translation>
    </message>
</context>
</TS>
