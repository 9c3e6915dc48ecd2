<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ko">
<context>
    <name>IvraDisplayQt</name>
    <message>
        <source>Yes</source>
        <translation>예</translation>
    </message>
    <message>
        <source>No</source>
        <translation>아니요</translation>
    </message>
    <message>
        <source>Connection failed.</source>
        <translation>연결하지 못했습니다.</translation>
    </message>
    <message>
        <source>Connection failed: RDP Proxy connections are disabled.</source>
        <translation>연결하지 못했습니다: RDP 프록시 연결이 사용 중지되었습니다.</translation>
    </message>
</context>
</TS>
