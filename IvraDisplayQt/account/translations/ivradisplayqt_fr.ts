<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr">
<context>
    <name>IvraDisplayQt</name>
    <message>
        <source>Yes</source>
        <translation>Oui</translation>
    </message>
    <message>
        <source>No</source>
        <translation>Non</translation>
    </message>
    <message>
        <source>Connection failed.</source>
        <translation>La connexion a échoué.</translation>
    </message>
    <message>
        <source>Connection failed: RDP Proxy connections are disabled.</source>
        <translation>La connexion a échoué : les connexions par proxy RDP sont désactivées.</translation>
    </message>
</context>
</TS>
