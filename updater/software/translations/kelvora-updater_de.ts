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
</TS>
