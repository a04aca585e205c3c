-- The table that svm-audit-collector fills with ONTAP audit events, and the table where it
-- keeps how far it has read each log. The service never creates or alters them; run this
-- once (psql -v ON_ERROR_STOP=1 -f sql/schema.sql) before starting the service.
-- Safe to run again: every statement is skipped when its object already exists, and a
-- table made by an older version is upgraded in place (see the end of this file).

-- "already exists, skipping" notices say nothing worth reading here.
SET client_min_messages = warning;

CREATE TABLE IF NOT EXISTS audit_events (
    id bigserial PRIMARY KEY,
    -- The "auditlog_svm" of the configuration entry whose log held the event.
    auditlog_svm text,

    -- Header, every event
    event_id text,
    event_name text,
    version text,
    source text,
    level text,
    opcode text,
    keywords text,
    result text,
    time_created timestamptz NOT NULL,
    correlation text,
    channel text,
    computer text,
    computer_uuid text,
    security text,

    -- Subject
    subject_ip text,
    subject_user_sid text,
    subject_domain_name text,
    subject_user_name text,
    subject_port text,

    -- Object
    object_server text,
    object_type text,
    handle_id text,
    object_name text,
    access_list text,
    access_mask text,
    desired_access text,
    attributes text,
    information_set text,
    information_requested text,
    old_sd text,
    new_sd text,

    -- Logon
    ip_address text,
    ip_port text,
    target_user_sid text,
    target_username text,
    target_domain_name text,
    authentication_package_name text,
    logon_type text,
    status text,
    failure_reason text,
    failure_reason_string text
);

ALTER TABLE audit_events ADD COLUMN IF NOT EXISTS auditlog_svm text;

-- Every Data item of the event's EventData, as a JSON object keyed by the item's Name, with
-- its text exactly (an empty item is ""). An item without a Name is keyed by "". A name that
-- the event gives two or more items maps to the array of their texts, in their order. With
-- this column every event is stored, whatever its ID: an ID that the columns above were made
-- for fills them as before; any other ID fills the header and each column whose Data item
-- name it carries (SubjectUserName to subject_user_name, ObjectName to object_name, ...).
-- Rows stored before the column existed keep NULL here.
ALTER TABLE audit_events ADD COLUMN IF NOT EXISTS event_data jsonb;

-- The watermark queries read the newest row from the end of one of these indexes, so they
-- answer at once whatever the size of the table. (A per-SVM query reads the unique index
-- below, which begins with auditlog_svm and time_created.)
CREATE INDEX IF NOT EXISTS audit_events_time_created_idx
    ON audit_events (time_created);
-- Rows without auditlog_svm bound every entry's watermark. There are none unless rows were
-- stored before the column existed, so this index is nearly always empty: the query for
-- them then answers at once, even before the table's statistics are gathered (the planner
-- would otherwise walk the index above backwards, through every row, looking for one).
CREATE INDEX IF NOT EXISTS audit_events_untagged_time_created_idx
    ON audit_events (time_created) WHERE auditlog_svm IS NULL;

-- Event identity. A row's key is the SHA-256 of its 40 text values (every column but
-- time_created, which the unique index holds itself): each value as its length, a colon and
-- the text, a NULL as "~", all concatenated, so that no two different rows give the same
-- input. The service computes it for the rows it stores; this function computes the same,
-- for rows stored before keys existed. Never change what it computes: stored keys would stop
-- matching new ones. The key of an event whose ID is none of 4624, 4625, 4634, 4656, 4659,
-- 4660, 4663, 4719 and 4907 also covers its event_data, appended in the same form (as the
-- service writes the JSON text, before the server normalises it): two such events that
-- differ in one Data item alone are two rows. The service computes those keys; rows without
-- a key predate event_data, so this function never needs to.
CREATE OR REPLACE FUNCTION audit_event_key(
    event_id text,
    event_name text,
    version text,
    source text,
    level text,
    opcode text,
    keywords text,
    result text,
    correlation text,
    channel text,
    computer text,
    computer_uuid text,
    security text,
    subject_ip text,
    subject_user_sid text,
    subject_domain_name text,
    subject_user_name text,
    subject_port text,
    object_server text,
    object_type text,
    handle_id text,
    object_name text,
    access_list text,
    access_mask text,
    desired_access text,
    attributes text,
    information_set text,
    information_requested text,
    old_sd text,
    new_sd text,
    ip_address text,
    ip_port text,
    target_user_sid text,
    target_username text,
    target_domain_name text,
    authentication_package_name text,
    logon_type text,
    status text,
    failure_reason text,
    failure_reason_string text)
RETURNS bytea
LANGUAGE sql IMMUTABLE PARALLEL SAFE
RETURN sha256(convert_to(
        coalesce(length(event_id) || ':' || event_id, '~')
        || coalesce(length(event_name) || ':' || event_name, '~')
        || coalesce(length(version) || ':' || version, '~')
        || coalesce(length(source) || ':' || source, '~')
        || coalesce(length(level) || ':' || level, '~')
        || coalesce(length(opcode) || ':' || opcode, '~')
        || coalesce(length(keywords) || ':' || keywords, '~')
        || coalesce(length(result) || ':' || result, '~')
        || coalesce(length(correlation) || ':' || correlation, '~')
        || coalesce(length(channel) || ':' || channel, '~')
        || coalesce(length(computer) || ':' || computer, '~')
        || coalesce(length(computer_uuid) || ':' || computer_uuid, '~')
        || coalesce(length(security) || ':' || security, '~')
        || coalesce(length(subject_ip) || ':' || subject_ip, '~')
        || coalesce(length(subject_user_sid) || ':' || subject_user_sid, '~')
        || coalesce(length(subject_domain_name) || ':' || subject_domain_name, '~')
        || coalesce(length(subject_user_name) || ':' || subject_user_name, '~')
        || coalesce(length(subject_port) || ':' || subject_port, '~')
        || coalesce(length(object_server) || ':' || object_server, '~')
        || coalesce(length(object_type) || ':' || object_type, '~')
        || coalesce(length(handle_id) || ':' || handle_id, '~')
        || coalesce(length(object_name) || ':' || object_name, '~')
        || coalesce(length(access_list) || ':' || access_list, '~')
        || coalesce(length(access_mask) || ':' || access_mask, '~')
        || coalesce(length(desired_access) || ':' || desired_access, '~')
        || coalesce(length(attributes) || ':' || attributes, '~')
        || coalesce(length(information_set) || ':' || information_set, '~')
        || coalesce(length(information_requested) || ':' || information_requested, '~')
        || coalesce(length(old_sd) || ':' || old_sd, '~')
        || coalesce(length(new_sd) || ':' || new_sd, '~')
        || coalesce(length(ip_address) || ':' || ip_address, '~')
        || coalesce(length(ip_port) || ':' || ip_port, '~')
        || coalesce(length(target_user_sid) || ':' || target_user_sid, '~')
        || coalesce(length(target_username) || ':' || target_username, '~')
        || coalesce(length(target_domain_name) || ':' || target_domain_name, '~')
        || coalesce(length(authentication_package_name) || ':' || authentication_package_name, '~')
        || coalesce(length(logon_type) || ':' || logon_type, '~')
        || coalesce(length(status) || ':' || status, '~')
        || coalesce(length(failure_reason) || ':' || failure_reason, '~')
        || coalesce(length(failure_reason_string) || ':' || failure_reason_string, '~'),
        'UTF8'));

ALTER TABLE audit_events ADD COLUMN IF NOT EXISTS event_key bytea;

-- One row per event and entry: an insert that meets a stored key stores nothing. time_created
-- and auditlog_svm are part of the key, so it can be declared on a table partitioned by time
-- or distributed by SVM. Rows without an SVM name (stored by a version that did not fill it)
-- are not constrained.
--
-- A row without a key would not be constrained either, and its event would be stored again
-- with one. Earlier versions stored such rows (before keys existed, and into tables that
-- wanted this script run again), so every run gives each of them its key; a row whose event
-- is stored already (with a key, or as an earlier row without one) is removed instead. An
-- older version may also have stored an event twice with keys before the index existed:
-- such copies are removed when the index is first made, keeping the first of each.
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM audit_events WHERE event_key IS NULL AND auditlog_svm IS NOT NULL)
  THEN
    -- No row may come in meanwhile: it could be a copy of one that gets its key here.
    LOCK TABLE audit_events IN SHARE ROW EXCLUSIVE MODE;
    -- A row is known by its table and its ctid: on a partitioned table the ctid alone is
    -- unique only inside one partition.
    CREATE TEMP TABLE audit_events_keys_to_fill AS
      SELECT tableoid AS row_table, ctid AS row_ctid, auditlog_svm, time_created, audit_event_key(
          event_id, event_name, version, source, level, opcode, keywords, result, correlation,
          channel, computer, computer_uuid, security, subject_ip, subject_user_sid,
          subject_domain_name, subject_user_name, subject_port, object_server, object_type,
          handle_id, object_name, access_list, access_mask, desired_access, attributes,
          information_set, information_requested, old_sd, new_sd, ip_address, ip_port,
          target_user_sid, target_username, target_domain_name, authentication_package_name,
          logon_type, status, failure_reason, failure_reason_string) AS event_key
        FROM audit_events
       WHERE event_key IS NULL AND auditlog_svm IS NOT NULL;
    DELETE FROM audit_events a
     USING audit_events_keys_to_fill n
     WHERE a.tableoid = n.row_table AND a.ctid = n.row_ctid
       AND (EXISTS (SELECT 1 FROM audit_events b
                     WHERE b.auditlog_svm = n.auditlog_svm
                       AND b.time_created = n.time_created
                       AND b.event_key = n.event_key)
            OR EXISTS (SELECT 1 FROM audit_events_keys_to_fill m
                        WHERE m.auditlog_svm = n.auditlog_svm
                          AND m.time_created = n.time_created
                          AND m.event_key = n.event_key
                          AND (m.row_table, m.row_ctid) < (n.row_table, n.row_ctid)));
    -- The deleted rows' ctids match no row any more; the others' are unchanged.
    UPDATE audit_events a SET event_key = n.event_key
      FROM audit_events_keys_to_fill n
     WHERE a.tableoid = n.row_table AND a.ctid = n.row_ctid;
    DROP TABLE audit_events_keys_to_fill;
  END IF;
  IF to_regclass('audit_events_event_key_idx') IS NULL THEN
    DELETE FROM audit_events a
     USING audit_events b
     WHERE a.auditlog_svm = b.auditlog_svm
       AND a.time_created = b.time_created
       AND a.event_key = b.event_key
       AND (a.tableoid, a.ctid) > (b.tableoid, b.ctid);
    CREATE UNIQUE INDEX audit_events_event_key_idx
        ON audit_events (auditlog_svm, time_created, event_key);
  END IF;
  -- An earlier version's index on (auditlog_svm, time_created): the unique index serves its
  -- queries, and one index less is kept up to date for every row.
  DROP INDEX IF EXISTS audit_events_svm_time_created_idx;
END
$$;

-- How far each entry (auditlog_svm and auditlog_log of the configuration) has read each of
-- its files: the active log and its rotated archives. A file is known by its inode and its
-- first bytes (device numbers change when a share is mounted again). byte_offset is just past
-- the last complete event whose rows are stored, and tail holds the bytes before it, so that
-- a file rewritten in place is recognised. Written in the same transaction as the rows.
CREATE TABLE IF NOT EXISTS audit_read_positions (
    auditlog_svm text NOT NULL,
    auditlog_log text NOT NULL,
    file_inode bigint NOT NULL,
    head bytea NOT NULL,          -- the file's first bytes (up to 1 KiB)
    prologue bytea NOT NULL,      -- up to the end of the root element's start tag
    byte_offset bigint NOT NULL,
    tail bytea NOT NULL,          -- up to 256 bytes before byte_offset
    file_size bigint,             -- the size read up to; NULL while a read is under way
    file_name text NOT NULL,      -- where the file was last seen
    updated_at timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (auditlog_svm, auditlog_log, file_inode, head)
);

-- EVTX logs are read by record: their positions also hold the number of the last record
-- read (byte_offset is then the chunk where the next read begins; head holds the file's
-- first record, since the file header changes as records are added) and the modification
-- time (nanoseconds since the epoch) that goes with file_size, since a record added to the
-- last chunk leaves the size as it was. Both NULL for XML logs. Added to a table made by an
-- earlier version too. A record number is unsigned 64-bit: one of 2^63 or more is stored as
-- the signed bigint of the same bits (negative), and read back the same way.
ALTER TABLE audit_read_positions ADD COLUMN IF NOT EXISTS record_number bigint;
ALTER TABLE audit_read_positions ADD COLUMN IF NOT EXISTS file_mtime_ns bigint;
