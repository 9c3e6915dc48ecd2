<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>IvraDisplayQt</name>
    <message>
        <source>Yes</source>
        <translation>Ja</translation>
    </message>
    <message>
        <source>No</source>
        <translation>Nein</translation>
    </message>
    <message>
        <source>Connection failed.</source>
        <translation>Verbindung fehlgeschlagen.</translation>
    </message>
    <message>
        <source>Connection failed: RDP Proxy connections are disabled.</source>
        <translation>Verbindung fehlgeschlagen: RDP-Proxy-Verbindungen sind deaktiviert.</translation>
    </message>
</context>
</TS>
