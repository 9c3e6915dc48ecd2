<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="es">
<context>
    <name>IvraDisplayQt</name>
    <message>
        <source>Yes</source>
        <translation>Sí</translation>
    </message>
    <message>
        <source>No</source>
        <translation>No</translation>
    </message>
    <message>
        <source>Connection failed.</source>
        <translation>Error de conexión.</translation>
    </message>
    <message>
        <source>Connection failed: RDP Proxy connections are disabled.</source>
        <translation>Error de conexión: las conexiones mediante proxy RDP están desactivadas.</translation>
    </message>
</context>
</TS>
