-- The table that svm-audit-collector fills with ONTAP audit events. The service never
-- creates or alters it; run this once (psql -f sql/schema.sql) before starting the service.
-- Safe to run again: every statement is skipped when its object already exists, and a
-- table made by an older version gets the auditlog_svm column and its index.

-- "already exists, skipping" notices say nothing worth reading here.
SET client_min_messages = warning;

CREATE TABLE IF NOT EXISTS audit_events (
    id bigserial PRIMARY KEY,
    -- The "auditlog_svm" of the configuration entry whose log held the event. Each entry's
    -- watermark is the latest time_created of its own rows (and of untagged rows).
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

-- The watermark queries read the newest row from the end of one of these indexes, so they
-- answer at once whatever the size of the table.
CREATE INDEX IF NOT EXISTS audit_events_time_created_idx
    ON audit_events (time_created);
CREATE INDEX IF NOT EXISTS audit_events_svm_time_created_idx
    ON audit_events (auditlog_svm, time_created);
