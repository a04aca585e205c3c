-- What auditors ask of audit_events ("Asking the table" in README.md): the view
-- audit_activity names what the questions filter on, and the indexes below serve them. Each
-- index was kept because a question needed it (bench/partition-bench measures both the
-- questions and what each index costs the ingest). partitioned.sql includes this file; on a
-- plain table (schema.sql) run it after schema.sql. Safe to run again.

SET client_min_messages = warning;

-- ONTAP names a file "(volume);/path": the volume is the share's. The account is whoever
-- acted: the subject of a file event, the target of a logon or logoff. A deletion is event
-- 4660, or an open or access (4656, 4663) that asked for the DELETE right (%%1537).
CREATE OR REPLACE VIEW audit_activity AS
SELECT e.*,
       CASE WHEN e.event_id IN ('4624', '4625', '4634') THEN e.target_username
            ELSE e.subject_user_name END AS account,
       substring(e.object_name FROM '^\(([^)]*)\)') AS volume,
       (e.event_id = '4660'
        OR (e.event_id IN ('4656', '4663') AND e.access_list LIKE '%\%\%1537 %')) AS deletion
  FROM audit_events e;

-- One path, newest first, and every path under a folder (a prefix: text_pattern_ops lets
-- LIKE 'prefix%' use it whatever the database's collation).
CREATE INDEX IF NOT EXISTS audit_events_object_name_idx
    ON audit_events (object_name text_pattern_ops, time_created);

-- What one account did: the expression of audit_activity.account.
CREATE INDEX IF NOT EXISTS audit_events_account_idx
    ON audit_events ((CASE WHEN event_id IN ('4624', '4625', '4634') THEN target_username
                           ELSE subject_user_name END), time_created);

-- Deletions by share: a partial index, as small as deletions are rare, on the expressions of
-- audit_activity.volume and audit_activity.deletion.
CREATE INDEX IF NOT EXISTS audit_events_deletion_idx
    ON audit_events ((substring(object_name FROM '^\(([^)]*)\)')), time_created)
    WHERE event_id = '4660'
       OR (event_id IN ('4656', '4663') AND access_list LIKE '%\%\%1537 %');
