<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
    <context>
        <name>settings_GUI</name>
        <message>
            <source>&lt;span style="font-size:18pt"&gt;
&lt;span style="color:#FFFFFF; font-weight:bold;"&gt;Firmware upgrade&lt;/span&gt;
&lt;br&gt;
&lt;span style="font-weight:bold"&gt;%1&lt;/span&gt;
&lt;/span&gt;</source>
            <translation>&lt;span style="font-size:18pt"&gt;
&lt;span style="color:#FFFFFF; font-weight:bold;"&gt;Firmware-Update&lt;/span&gt;
&lt;br&gt;
&lt;span style="font-weight:bold"&gt;%1&lt;/span&gt;
&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="font-size:16pt"&gt;
Firmware version:
&lt;br&gt;
%1&lt;/span&gt;</source>
            <translation>&lt;span style="font-size:16pt"&gt;
Firmware-Version:
&lt;br&gt;
%1&lt;/span&gt;</translation>
        </message>
        <message>
            <source>Follow the steps below
to upgrade your product.</source>
            <translation>Folgen Sie den Schritten unten,
um Ihr Produkt zu aktualisieren.</translation>
        </message>
        <message>
            <source>1. Turn off the device.</source>
            <translation>1. Das Gerät ausschalten.</translation>
        </message>
        <message>
            <source>2. Remove the battery.</source>
            <translation>2. Akku entnehmen.</translation>
        </message>
        <message>
            <source>3. Connect USB cable.</source>
            <translation>3. USB-Kabel anschließen.</translation>
        </message>
        <message>
            <source>Click here to start upgrade.</source>
            <translation>Hier klicken: Update starten.</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
Note: If there is no connection, press and hold left knob while
connecting cable.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Hinweis: Ohne Verbindung den linken Knopf gedrückt halten, während
das Kabel angeschlossen wird.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
Connected to %1.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Verbunden mit %1.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
Connected to %1 with firmware version %2&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Verbunden mit %1, Firmware-Version %2&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
Connected to %1 with unknown firmware version.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Verbunden mit %1, Firmware-Version unbekannt.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>Upgrade not available</source>
            <translation>Update nicht verfügbar</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
A unit is connected, but this user may not open it. Install the kelvora-updater package, or&lt;br&gt;the udev rule 70-kelvora-updater.rules as man kelvora-updater says, then replug the unit. A login without a local seat (over SSH, for example) needs membership in the group plugdev.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Ein Gerät ist angeschlossen, aber dieser Benutzer darf es nicht öffnen. Installieren Sie das Paket kelvora-updater oder&lt;br&gt;die udev-Regel 70-kelvora-updater.rules, wie man kelvora-updater es beschreibt, und stecken Sie das Gerät neu ein. Eine Anmeldung ohne lokalen Sitz (etwa über SSH) braucht die Gruppe plugdev.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
More than one unit is connected. Connect only one unit.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Mehr als ein Gerät ist angeschlossen. Schließen Sie nur ein Gerät an.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
A unit is connected, but it cannot be read. Reconnect it while holding the left knob.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Ein Gerät ist angeschlossen, kann aber nicht gelesen werden. Schließen Sie es mit gedrücktem linkem Knopf neu an.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
The connected unit is read-protected and cannot be upgraded with this tool.&lt;br&gt;Please contact service.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Das angeschlossene Gerät ist lesegeschützt und kann mit diesem Programm nicht aktualisiert werden.&lt;br&gt;Bitte wenden Sie sich an den Service.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
The connected USB device is not a unit this tool can upgrade.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Das angeschlossene USB-Gerät ist kein Gerät, das dieses Programm aktualisieren kann.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
This tool cannot run its USB helper: %1&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Dieses Programm kann sein USB-Hilfsprogramm nicht ausführen: %1&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
A USB operation did not finish and was stopped (%1).&lt;br&gt;Reconnect the unit while holding the left knob.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Ein USB-Vorgang endete nicht und wurde abgebrochen (%1).&lt;br&gt;Schließen Sie das Gerät mit gedrücktem linkem Knopf neu an.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
This tool upgrades %1 units; the connected unit is a %2.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Dieses Programm aktualisiert Geräte vom Typ %1; das angeschlossene Gerät ist ein %2.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
This tool upgrades %1 units; the connected unit is of a product it does not know.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Dieses Programm aktualisiert Geräte vom Typ %1; das angeschlossene Gerät ist ein unbekanntes Produkt.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
The connected unit has an empty product record and cannot be upgraded with this tool.&lt;br&gt;Please contact service.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Das angeschlossene Gerät hat einen leeren Produkteintrag und kann mit diesem Programm nicht aktualisiert werden.&lt;br&gt;Bitte wenden Sie sich an den Service.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
The firmware is written. To check it, disconnect the unit and reconnect it&lt;br&gt;while holding the left knob.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Die Firmware ist geschrieben. Zum Prüfen trennen Sie das Gerät und schließen Sie es&lt;br&gt;mit gedrücktem linkem Knopf wieder an.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>Written: reconnect to check</source>
            <translation>Geschrieben: zum Prüfen neu anschließen</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
The upgrade of the %1 did not complete. Click the button to try again.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Das Update des %1 wurde nicht abgeschlossen. Klicken Sie auf die Schaltfläche, um es erneut zu versuchen.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
The upgrade of the %1 did not complete. Reconnect the unit while holding the left knob,&lt;br&gt;then try again.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Das Update des %1 wurde nicht abgeschlossen. Schließen Sie das Gerät mit gedrücktem linkem Knopf neu an&lt;br&gt;und versuchen Sie es dann erneut.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
The firmware in the %1 does not match. Click the button to install it again.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Die Firmware im %1 stimmt nicht überein. Klicken Sie auf die Schaltfläche, um sie erneut zu installieren.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
The firmware in the %1 could not be checked (%2).&lt;br&gt;Reconnect the unit while holding the left knob to check it again.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Die Firmware im %1 konnte nicht geprüft werden (%2).&lt;br&gt;Schließen Sie das Gerät mit gedrücktem linkem Knopf neu an, um sie erneut zu prüfen.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
The firmware in the %1 could not be read back %2 times in a row: the unit may be faulty.&lt;br&gt;Please contact service.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Die Firmware im %1 konnte %2-mal in Folge nicht zurückgelesen werden: Das Gerät ist womöglich defekt.&lt;br&gt;Bitte wenden Sie sich an den Service.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
The firmware in the %1 did not match %2 times in a row: the unit may be faulty.&lt;br&gt;Installing again is still possible.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Die Firmware im %1 stimmte %2-mal in Folge nicht überein: Das Gerät ist womöglich defekt.&lt;br&gt;Erneutes Installieren ist weiter möglich.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
Device handling has stopped. You can close the window now (Ctrl+Q).&lt;br&gt;To serve a unit again, start the tool again.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Die Gerätebedienung ist beendet. Sie können das Fenster jetzt schließen (Strg+Q).&lt;br&gt;Um wieder ein Gerät zu bedienen, starten Sie das Programm neu.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
The firmware is being written to the %1.&lt;br&gt;Keep the unit connected until the write has ended.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Die Firmware wird in den %1 geschrieben.&lt;br&gt;Lassen Sie das Gerät angeschlossen, bis das Schreiben beendet ist.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
The firmware is still being written: device handling stops once the write has ended.&lt;br&gt;Keep the unit connected until then.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Die Firmware wird noch geschrieben: Die Gerätebedienung endet, sobald das Schreiben beendet ist.&lt;br&gt;Lassen Sie das Gerät bis dahin angeschlossen.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
The firmware is written, but not checked. Device handling has stopped.&lt;br&gt;You can close the window now.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Die Firmware ist geschrieben, aber nicht geprüft. Die Gerätebedienung ist beendet.&lt;br&gt;Sie können das Fenster jetzt schließen.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
The upgrade of the %1 did not complete. Device handling has stopped.&lt;br&gt;You can close the window now and upgrade the unit again at the next start.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Das Update des %1 wurde nicht abgeschlossen. Die Gerätebedienung ist beendet.&lt;br&gt;Sie können das Fenster schließen und das Gerät beim nächsten Start erneut aktualisieren.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
A write started earlier is still running on unit %1. Wait until it has ended;&lt;br&gt;do not disconnect the unit.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Ein früher begonnenes Schreiben läuft noch auf Gerät %1. Warten Sie, bis es beendet ist;&lt;br&gt;trennen Sie das Gerät nicht.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
An earlier program has written unit %1. To check it, disconnect the unit and reconnect it&lt;br&gt;while holding the left knob.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Ein früheres Programm hat Gerät %1 beschrieben. Zum Prüfen trennen Sie das Gerät und schließen es&lt;br&gt;mit gedrücktem linkem Knopf wieder an.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>&lt;span style="color:#000000; font-size:9pt"&gt;
Unit %1 is being handled by another program.&lt;br&gt;This window leaves it alone until that program has let it go.&lt;/span&gt;</source>
            <translation>&lt;span style="color:#000000; font-size:9pt"&gt;
Gerät %1 wird von einem anderen Programm bedient.&lt;br&gt;Dieses Fenster lässt es in Ruhe, bis jenes Programm es freigibt.&lt;/span&gt;</translation>
        </message>
        <message>
            <source>Written, not checked</source>
            <translation>Geschrieben, nicht geprüft</translation>
        </message>
        <message>
            <source>%1: %2 %</source>
            <translation>%1: %2 %</translation>
        </message>
        <message>
            <source>%1: %2 %, about %3 s left</source>
            <translation>%1: %2 %, noch etwa %3 s</translation>
        </message>
        <message>
            <source>Simulator mode</source>
            <translation>Simulatormodus</translation>
        </message>
        <message>
            <source>Debug mode</source>
            <translation>Debug-Modus</translation>
        </message>
    </context>
</TS>
