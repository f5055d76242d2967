#!/bin/sh
# Builds, under the home folder given, the other applications' databases the
# local sources read, at their usual places and with the indexes those
# applications keep: Messages (1,000,000 messages in 2,000 chats), WhatsApp
# (1,000,000 messages in 2,000 sessions) and a Chrome history (100,000
# addresses). Every message and visit is between 40 days and one day old,
# so a live collector looking back minutes finds nothing new. Needs sqlite3.
set -eu
home=${1:?usage: $0 HOME_FOLDER}
command -v sqlite3 >/dev/null || { echo "$0: sqlite3 is needed" >&2; exit 1; }

now=$(date +%s)
apple_epoch=978307200
chrome_epoch=11644473600
oldest=$((now - 40 * 86400))
span=$((39 * 86400))

messages="$home/Library/Messages"
mkdir -p "$messages"
sqlite3 "$messages/chat.db" >/dev/null <<SQL
PRAGMA journal_mode=WAL;
CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL, service TEXT);
CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, style INTEGER,
                   display_name TEXT);
CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, text TEXT,
                      attributedBody BLOB, handle_id INTEGER DEFAULT 0, date INTEGER,
                      is_from_me INTEGER DEFAULT 0);
CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER,
                                PRIMARY KEY (chat_id, message_id));
CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER, UNIQUE (chat_id, handle_id));
CREATE INDEX message_idx_date ON message(date);
CREATE INDEX chat_message_join_idx_message_id ON chat_message_join(message_id);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
INSERT INTO handle (ROWID, id, service) SELECT i, printf('+1555%07d', i), 'iMessage' FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
INSERT INTO chat (ROWID, guid, style, display_name) SELECT i, 'chat' || i, 45, '' FROM n;
INSERT INTO chat_handle_join SELECT ROWID, ROWID FROM chat;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)
INSERT INTO message (ROWID, guid, text, handle_id, date, is_from_me)
SELECT i, 'm' || i, 'Message number ' || i || ' about the harbour trip', 1 + i % 2000,
       ($oldest - $apple_epoch + i * $span / 1000000) * 1000000000, i % 3 = 0 FROM n;
INSERT INTO chat_message_join SELECT handle_id, ROWID FROM message;
SQL

whatsapp="$home/Library/Group Containers/group.net.whatsapp.WhatsApp.shared"
mkdir -p "$whatsapp"
sqlite3 "$whatsapp/ChatStorage.sqlite" >/dev/null <<SQL
PRAGMA journal_mode=WAL;
CREATE TABLE ZWACHATSESSION (Z_PK INTEGER PRIMARY KEY, ZCONTACTJID VARCHAR,
                             ZPARTNERNAME VARCHAR, ZLASTMESSAGEDATE TIMESTAMP);
CREATE TABLE ZWAMESSAGE (Z_PK INTEGER PRIMARY KEY, ZISFROMME INTEGER, ZCHATSESSION INTEGER,
                         ZMESSAGEDATE TIMESTAMP, ZTEXT VARCHAR, ZFROMJID VARCHAR,
                         ZTOJID VARCHAR);
CREATE INDEX ZWAMESSAGE_ZCHATSESSION_INDEX ON ZWAMESSAGE (ZCHATSESSION);
CREATE INDEX ZWAMESSAGE_ZMESSAGEDATE_INDEX ON ZWAMESSAGE (ZMESSAGEDATE);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)
INSERT INTO ZWACHATSESSION (Z_PK, ZCONTACTJID, ZPARTNERNAME)
SELECT i, printf('4477%08d@s.whatsapp.net', i), 'Partner ' || i FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000)
INSERT INTO ZWAMESSAGE (Z_PK, ZISFROMME, ZCHATSESSION, ZMESSAGEDATE, ZTEXT, ZFROMJID)
SELECT i, i % 3 = 0, 1 + i % 2000, $oldest - $apple_epoch + i * $span / 1000000.0 + 0.25,
       'WhatsApp message ' || i, printf('4477%08d@s.whatsapp.net', 1 + i % 2000) FROM n;
SQL

chrome="$home/Library/Application Support/Google/Chrome/Default"
mkdir -p "$chrome"
sqlite3 "$chrome/History" >/dev/null <<SQL
CREATE TABLE meta (key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);
CREATE TABLE urls (id INTEGER PRIMARY KEY AUTOINCREMENT, url LONGVARCHAR, title LONGVARCHAR,
                   visit_count INTEGER DEFAULT 0 NOT NULL, typed_count INTEGER DEFAULT 0 NOT NULL,
                   last_visit_time INTEGER NOT NULL, hidden INTEGER DEFAULT 0 NOT NULL);
CREATE INDEX urls_url_index ON urls (url);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
INSERT INTO urls (id, url, title, visit_count, last_visit_time)
SELECT i, 'https://example.com/page/' || i, 'Page ' || i, 1,
       ($oldest + $chrome_epoch + i * $span / 100000) * 1000000 FROM n;
SQL
echo "source fixtures built under $home"
