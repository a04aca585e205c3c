-- What auditors ask of audit_events ("Asking the table" in README.md): the view
-- audit_activity names what the questions filter on, and the indexes below serve them. Each
-- index was kept because a question needed it (bench/partition-bench measures both the
-- questions and what each index costs the ingest). partitioned.sql includes this file; on a
-- plain table (schema.sql) run it after schema.sql. Safe to run again.

SET client_min_messages = warning;

-- ONTAP names a file "(volume);/path": the volume is the share's. The account is whoever
-- acted: the subject of a file event, the target of a logon or logoff. A deletion is event
-- 4660, or an open or access (4656, 4663) that asked for the DELETE right (%%1537).
--
-- The view has every column of audit_events (e.*): a column added to the table since it was
-- made (event_data) would come before its own three, which CREATE OR REPLACE refuses. Such a
-- view is made afresh, with the privileges it had.
CREATE TEMP TABLE IF NOT EXISTS audit_activity_grants (statement text);
DO $$
BEGIN
  IF to_regclass('audit_activity') IS NOT NULL AND EXISTS (
       SELECT a.attname FROM pg_catalog.pg_attribute a
        WHERE a.attrelid = to_regclass('audit_events') AND a.attnum > 0 AND NOT a.attisdropped
       EXCEPT
       SELECT v.attname FROM pg_catalog.pg_attribute v
        WHERE v.attrelid = to_regclass('audit_activity') AND v.attnum > 0) THEN
    INSERT INTO audit_activity_grants
      SELECT format('GRANT %s ON audit_activity TO %s', g.privilege_type,
                    CASE WHEN g.grantee = 0 THEN 'PUBLIC'
                         ELSE quote_ident(pg_catalog.pg_get_userbyid(g.grantee)) END)
        FROM pg_catalog.pg_class c, pg_catalog.aclexplode(c.relacl) g
       WHERE c.oid = to_regclass('audit_activity') AND g.grantee <> c.relowner;
    DROP VIEW audit_activity;
  END IF;
END
$$;
CREATE OR REPLACE VIEW audit_activity AS
SELECT e.*,
       CASE WHEN e.event_id IN ('4624', '4625', '4634') THEN e.target_username
            ELSE e.subject_user_name END AS account,
       substring(e.object_name FROM '^\(([^)]*)\)') AS volume,
       (e.event_id = '4660'
        OR (e.event_id IN ('4656', '4663') AND e.access_list LIKE '%\%\%1537 %')) AS deletion
  FROM audit_events e;
DO $$
DECLARE
  statement text;
BEGIN
  FOR statement IN SELECT g.statement FROM audit_activity_grants g LOOP
    EXECUTE statement;
  END LOOP;
END
$$;
DROP TABLE audit_activity_grants;

-- Each index was measured against the ingest: what it costs every stored row, against what a
-- question needs. The questions on one day (2, 3) read one daily partition, so a key without
-- time_created serves them; a scan of that partition alone takes too long (about 90 ms for a
-- day of 150,000 events). An index of the previous version that no question needs any more
-- is dropped.
DROP INDEX IF EXISTS audit_events_account_idx;
DROP INDEX IF EXISTS audit_events_object_name_idx;

-- One path, and every path under a folder (a prefix: text_pattern_ops compares bytes, which
-- costs less per stored row than the database's collation, and lets LIKE 'prefix%' use it
-- whatever that collation). Without time_created the entries are narrower and repeated paths
-- share one entry; the time range is the partitions'.
CREATE INDEX IF NOT EXISTS audit_events_path_idx
    ON audit_events (object_name text_pattern_ops);

-- What one account did: the expression of audit_activity.account. A hash index: only
-- equality is asked of it, and it stores a 4-byte hash instead of the name, with no collation
-- to compare under (a btree on this expression was the dearest index of all to the ingest).
CREATE INDEX IF NOT EXISTS audit_events_account_hash_idx
    ON audit_events USING hash ((CASE WHEN event_id IN ('4624', '4625', '4634')
                                      THEN target_username
                                      ELSE subject_user_name END));

-- Deletions by share: a partial index, as small as deletions are rare, on the expressions of
-- audit_activity.volume and audit_activity.deletion. It holds the columns that the question
-- reads too, so that a week of deletions (thousands of rows) comes from the index alone
-- instead of one heap page per row. The old one, without them, is replaced.
DO $$
BEGIN
  IF EXISTS (SELECT 1 FROM pg_catalog.pg_index
              WHERE indexrelid = to_regclass('audit_events_deletion_idx') AND indnkeyatts = indnatts)
  THEN
    DROP INDEX audit_events_deletion_idx;
  END IF;
END
$$;
CREATE INDEX IF NOT EXISTS audit_events_deletion_idx
    ON audit_events ((substring(object_name FROM '^\(([^)]*)\)')), time_created)
    INCLUDE (event_id, object_name, subject_user_name, target_username)
    WHERE event_id = '4660'
       OR (event_id IN ('4656', '4663') AND access_list LIKE '%\%\%1537 %');

-- The events that every event ID brings (the event_data column of schema.sql): renames and
-- unlinks (9999, 9998), permission changes (4670, and 4907 of the mapped ones), share changes
-- (5142 to 5144) and local accounts, groups and rights (4720 to 4781, 4704, 4705). They are few
-- beside the file accesses, so each index below is partial: it holds those events alone, and
-- costs the ingest of every other event nothing but the test of its predicate. Made only where
-- the table has event_data.
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_catalog.pg_attribute
                  WHERE attrelid = to_regclass('audit_events') AND attname = 'event_data'
                    AND NOT attisdropped) THEN
    RETURN;
  END IF;
  -- A rename's old and new path, and an unlinked path (ONTAP writes it in ObjectName or, for
  -- some versions, in OldPath): one path or every path under a folder (byte-compared, as
  -- audit_events_path_idx).
  CREATE INDEX IF NOT EXISTS audit_events_renamed_from_idx
      ON audit_events ((coalesce(event_data->>'OldPath', object_name)) text_pattern_ops)
      WHERE event_id IN ('9999', '9998');
  CREATE INDEX IF NOT EXISTS audit_events_renamed_to_idx
      ON audit_events ((event_data->>'NewPath') text_pattern_ops)
      WHERE event_id = '9999';
  -- Permission and auditing changes of a path or under a folder.
  CREATE INDEX IF NOT EXISTS audit_events_permission_change_idx
      ON audit_events (object_name text_pattern_ops)
      WHERE event_id IN ('4670', '4907', '4913');
  -- Changes of the SVM's configuration by time: shares, local users, groups and rights, the
  -- audit policy.
  CREATE INDEX IF NOT EXISTS audit_events_config_change_idx
      ON audit_events (time_created)
      WHERE event_id IN ('5142', '5143', '5144', '4720', '4722', '4724', '4725', '4726', '4738',
                         '4781', '4731', '4732', '4733', '4734', '4735', '4704', '4705', '4719');
END
$$;
