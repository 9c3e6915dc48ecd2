<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_TW">
<context>
    <name>IvraDisplayQt</name>
    <message>
        <source>Yes</source>
        <translation>是</translation>
    </message>
    <message>
        <source>No</source>
        <translation>否</translation>
    </message>
    <message>
        <source>Connection failed.</source>
        <translation>連線失敗。</translation>
    </message>
    <message>
        <source>Connection failed: RDP Proxy connections are disabled.</source>
        <translation>連線失敗：RDP 代理連線已停用。</translation>
    </message>
</context>
</TS>
